// One accepted connection, plain or TLS, with every wait bounded by a deadline and cut short
// when the server stops. The socket is non-blocking; all waiting happens in poll().
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "counterparts/server/util.h"

namespace ksim {

enum class Io { kOk, kEof, kTimeout, kStopped, kError };

const char* IoName(Io io);

class Stream {
  public:
    // Takes ownership of `fd` and of `ssl` (may be null for plain TCP). `stopFd` becomes
    // readable when the server shuts down.
    Stream(int fd, SSL* ssl, int stopFd);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool tls() const { return ssl_ != nullptr; }
    Io Handshake(Deadline d);
    // Reads what is there (at least one byte) into `buf`.
    Io Read(char* buf, size_t cap, size_t* got, Deadline d);
    Io WriteAll(std::string_view data, Deadline d);
    // Waits until the peer closes, the deadline passes or the server stops; input is discarded.
    Io WaitForPeerClose(Deadline d);
    // Sleeps; false when the server is stopping.
    bool Pause(int ms);
    // Ends the connection politely: TLS close_notify, half-close, then swallow what the peer
    // still sends for a moment, so a client in mid-send still reads our answer instead of a
    // reset.
    void CloseGracefully(int lingerMs);
    // Ends the connection at once, without close_notify (the "drop" of a scenario).
    void Abort();
    // Text of the last TLS or system error.
    const std::string& lastError() const { return lastError_; }

  private:
    enum class Want { kRead, kWrite };
    Io WaitFor(Want want, Deadline d);
    Io TlsStep(int rc, Want* want);

    int fd_;
    SSL* ssl_;
    int stopFd_;
    std::string lastError_;
};

}  // namespace ksim
