// Messages between processes of one user, addressed by a window class name: the running client
// owns the endpoint "hv_sprov_class", and tools of the same user post it commands or send it
// copy-data requests that wait for a 32-bit reply.
//
// An endpoint is a Unix-domain socket in the runtime folder, named after the class with the
// object prefix, mode 0600. Both sides check the peer's user id (SO_PEERCRED): only processes of
// the same user are served, and a client talks only to an endpoint of its own user.
//
// One connection carries one frame: a 12-byte header (payload length, message kind, argument,
// all little-endian 32-bit words) and the payload. A copy-data frame is answered with one reply
// frame on the same connection; posted frames get no answer. Nothing here throws; failures
// return false and leave the reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kd::ipc {

inline constexpr const char kClientWindowClass[] = "hv_sprov_class";
// Largest payload accepted; a longer frame closes the connection.
inline constexpr uint32_t kMaxPayload = 64 * 1024;

enum class MessageKind : uint32_t {
    Command = 1,     // a posted menu command; argument: the command identifier
    CopyData = 2,    // argument: the data kind; payload: the bytes; answered with a Reply
    Destroy = 3,     // posted: end the receiving program
    Registered = 4,  // a posted registered message; payload: its name ("WM_OPEN_SPCFG")
    Reply = 5,       // the answer to CopyData; argument: the 32-bit result
};

struct Message {
    MessageKind kind = MessageKind::Command;
    uint32_t argument = 0;  // command identifier, data kind, or reply value
    std::string payload;    // copy-data bytes or the registered message's name
    // On the server side: the sender as the kernel reports it (SO_PEERCRED at connect time).
    int32_t peerPid = 0;
    uint32_t peerUid = 0;
};

// The socket path of an endpoint: <runtime folder>/<object prefix><class name>. Empty when
// there is no runtime folder this process may trust; every call then fails with EACCES.
std::string EndpointPath(const char* className);

// ---- Client side ------------------------------------------------------------------------------

// True when an endpoint of this user answers under that class (the FindWindow of this system).
bool EndpointExists(const char* className);
// Posts a message; true once the endpoint has accepted the frame.
bool PostCommand(const char* className, uint32_t commandId);
bool PostDestroy(const char* className);
bool PostRegistered(const char* className, const char* messageName);
// Sends copy-data and waits up to `timeoutMs` for the reply. False (errno ETIMEDOUT, ECONNRESET
// or what the connection gave) when no reply came; *reply is then 0.
bool SendCopyData(const char* className, uint32_t dataKind, const void* data, size_t size,
                  uint32_t* reply, int timeoutMs = 10000);

// ---- Server side --------------------------------------------------------------------------------

// Called on the server's thread for every frame received. For CopyData the return value is the
// reply; for posted kinds it is ignored. It must not throw.
using Handler = std::function<uint32_t(const Message&)>;
// Called for refused or broken connections, with a line for the log.
using Reporter = std::function<void(const std::string&)>;

class Server {
  public:
    // Binds the endpoint and starts its thread. A live endpoint of the same class makes it fail
    // with EADDRINUSE; a stale socket file left by a crashed owner is replaced. The handler is
    // called on the server's own thread, one frame at a time.
    static std::unique_ptr<Server> Start(const char* className, Handler handler,
                                         Reporter reporter = {});
    ~Server();  // stops the thread and removes the socket file
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& path() const { return path_; }

  private:
    Server() = default;
    void Run();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

// ---- Frames (shared by both sides and the tests) ------------------------------------------------
std::string EncodeFrame(const Message& message);
// Reads one whole frame from a blocking or non-blocking socket within `timeoutMs`. False with
// errno: EPROTO for a frame over kMaxPayload or of an unknown kind, ETIMEDOUT, ECONNRESET for an
// end of stream before the frame was whole.
bool ReadFrame(int fd, Message& out, int timeoutMs);
// Writes all bytes within `timeoutMs`.
bool WriteAll(int fd, const std::string& bytes, int timeoutMs);

}  // namespace kd::ipc
