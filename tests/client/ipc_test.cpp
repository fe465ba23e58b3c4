// Messages between real processes over the per-user endpoint.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::ipc {
namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;

// Path to the ipc_peer helper, which plays the other end in a separate process so each test
// crosses a real process boundary.
std::string Peer() {
    return kd::test::BuildPath("tests/client/ipc_peer");
}

// The endpoint callbacks run on the endpoint's own thread, so received and reports are only
// touched under lock, both there and in the test body.
class IpcTest : public kd::test::SandboxTest {
  protected:
    // An endpoint in this process that records what arrives.
    std::unique_ptr<Server> StartRecorder(uint32_t reply) {
        return Server::Start(
            kClientWindowClass,
            [this, reply](const Message& m) {
                std::lock_guard<std::mutex> g(lock);
                received.push_back(m);
                // ipc_peer sends strlen plus one byte, so "busy" arrives as these five bytes with
                // the terminator. Answering 0 to it lets a test tell this reply apart from the
                // configured one.
                return m.payload == std::string("busy\0", 5) ? 0u : reply;
            },
            [this](const std::string& line) {
                std::lock_guard<std::mutex> g(lock);
                reports.push_back(line);
            });
    }
    // Polling helper for WaitFor. It takes the lock so the count never races the endpoint thread's
    // push_back.
    size_t ReceivedCount() {
        std::lock_guard<std::mutex> g(lock);
        return received.size();
    }
    std::mutex lock;
    std::vector<Message> received;
    std::vector<std::string> reports;
};

TEST_F(IpcTest, ClientHereReachesEndpointInAnotherProcess) {
    EXPECT_FALSE(EndpointExists(kClientWindowClass));
    ChildProcess server(Peer(), {"serve", "1"});
    ASSERT_TRUE(server.WaitForOutput("ready", 10s));
    EXPECT_TRUE(EndpointExists(kClientWindowClass));

    struct stat st {};
    ASSERT_EQ(stat(EndpointPath(kClientWindowClass).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owning user may open the socket file; the permission bits are compared without the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(EndpointPath(kClientWindowClass).find(sandbox.objectPrefix() + "hv_sprov_class"),
              std::string::npos);

    EXPECT_TRUE(PostCommand(kClientWindowClass, 1028));
    EXPECT_TRUE(server.WaitForOutput("msg kind=1 arg=1028 payload=\n", 5s));
    EXPECT_TRUE(PostRegistered(kClientWindowClass, "WM_OPEN_SPCFG"));
    EXPECT_TRUE(server.WaitForOutput("msg kind=4 arg=0 payload=WM_OPEN_SPCFG", 5s));
    // Starts at 99 so that the later check for 1 proves SendCopyData wrote the reply.
    uint32_t reply = 99;
    // Eight bytes are seven digits plus the NUL. The peer prints the NUL as '~', hence the
    // trailing '~' in the expected line.
    EXPECT_TRUE(SendCopyData(kClientWindowClass, 2, "+493012", 8, &reply));
    EXPECT_EQ(reply, 1u);
    EXPECT_TRUE(server.WaitForOutput("msg kind=2 arg=2 payload=+493012~", 5s));

    EXPECT_TRUE(PostDestroy(kClientWindowClass));
    ASSERT_TRUE(server.Wait(10s));
    EXPECT_EQ(server.exitCode(), 0);
    EXPECT_FALSE(EndpointExists(kClientWindowClass));
    EXPECT_FALSE(kd::test::FileExists(EndpointPath(kClientWindowClass)));  // removed on the way out
    // Cleared first, so the non-zero check proves the failed post set errno itself.
    errno = 0;
    EXPECT_FALSE(PostCommand(kClientWindowClass, 1028));
    EXPECT_NE(errno, 0);
}

TEST_F(IpcTest, EndpointHereAnswersCopyDataOfAnotherProcess) {
    auto server = StartRecorder(1);
    ASSERT_TRUE(server);
    auto r = kd::test::Run(Peer(), {"copydata", "2", "0301234", "3"});
    EXPECT_EQ(r.exitCode, 0);
    // Count 3 gives three round trips, each answered with the recorder's configured 1.
    EXPECT_EQ(r.out, "reply 1\nreply 1\nreply 1\n");
    r = kd::test::Run(Peer(), {"copydata", "2", "busy"});
    EXPECT_EQ(r.out, "reply 0\n");
    // Four messages: three copies of "0301234" plus "busy". The "exists" probe below adds none,
    // since the count then reaches 5 only with the destroy.
    ASSERT_EQ(ReceivedCount(), 4u);
    {
        // The endpoint's thread may still append under the lock.
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(received[0].kind, MessageKind::CopyData);
        EXPECT_EQ(received[0].argument, 2u);
        EXPECT_EQ(received[0].payload, std::string("0301234\0", 8));
    }

    EXPECT_EQ(kd::test::Run(Peer(), {"exists"}).exitCode, 0);
    EXPECT_EQ(kd::test::Run(Peer(), {"destroy"}).exitCode, 0);
    ASSERT_TRUE(kd::test::WaitFor([&] { return ReceivedCount() == 5; }, 5s));
    EXPECT_EQ(received[4].kind, MessageKind::Destroy);
}

TEST_F(IpcTest, SecondEndpointOfTheClassIsRefusedAndAStaleOneReplaced) {
    auto first = StartRecorder(1);
    ASSERT_TRUE(first);
    errno = 0;
    // While the first endpoint lives, a second one of the same class must fail with EADDRINUSE
    // rather than take over the socket.
    EXPECT_FALSE(StartRecorder(1));
    EXPECT_EQ(errno, EADDRINUSE);
    first.reset();

    // An owner killed outright leaves its socket file behind.
    {
        ChildProcess server(Peer(), {"serve", "1"});
        ASSERT_TRUE(server.WaitForOutput("ready", 10s));
        server.Kill(SIGKILL);
    }
    EXPECT_TRUE(kd::test::FileExists(EndpointPath(kClientWindowClass)));
    // The file is still there but nothing answers, so existence is judged by a live answer and not
    // by the file.
    EXPECT_FALSE(EndpointExists(kClientWindowClass));
    auto again = StartRecorder(7);
    ASSERT_TRUE(again) << std::strerror(errno);
    uint32_t reply = 0;
    EXPECT_TRUE(SendCopyData(kClientWindowClass, 2, "1", 2, &reply));
    // Reply 7 comes only from the new recorder, which shows the stale file was replaced.
    EXPECT_EQ(reply, 7u);
}

// Connects without the library, so tests can write hand-made bytes. addr is zeroed and strncpy
// copies at most size-1 bytes, which keeps sun_path NUL-terminated. Returns -1 when connect fails.
int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(IpcTest, MalformedFramesCloseTheConnectionAndServingGoesOn) {
    auto server = StartRecorder(1);
    ASSERT_TRUE(server);
    struct Case {
        std::string bytes;
        const char* why;
    };
    std::string tooLong = EncodeFrame({MessageKind::CopyData, 2, ""});
    tooLong[0] = '\xff', tooLong[1] = '\xff', tooLong[2] = '\x01';  // 0x1ffff bytes announced
    std::string unknownKind = EncodeFrame({MessageKind::Command, 1, ""});
    // Offset 4 holds the kind byte here; 9 is not one of the kinds the endpoint accepts.
    unknownKind[4] = 9;
    // Reply is a kind the endpoint only sends, so receiving one is treated as malformed.
    std::string reply = EncodeFrame({MessageKind::Reply, 1, ""});
    std::string truncated = EncodeFrame({MessageKind::CopyData, 2, "12345"}).substr(0, 14);
    for (const Case& c : {Case{tooLong, "too long"}, Case{unknownKind, "unknown kind"},
                          Case{reply, "reply sent to the endpoint"},
                          Case{truncated, "end of stream inside the frame"}}) {
        int fd = RawConnect(EndpointPath(kClientWindowClass));
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        // Ends the write side so the endpoint sees end of stream. Without it, the truncated case
        // would leave the endpoint waiting for the rest of the frame and read would block.
        shutdown(fd, SHUT_WR);
        char buf[16];
        EXPECT_EQ(read(fd, buf, sizeof buf), 0) << c.why;  // closed without an answer
        close(fd);
    }
    EXPECT_EQ(ReceivedCount(), 0u);
    uint32_t answer = 0;
    // A well-formed frame after the four bad connections still gets reply 1, so each failure
    // closed only its own connection.
    EXPECT_TRUE(SendCopyData(kClientWindowClass, 2, "1", 2, &answer));
    EXPECT_EQ(answer, 1u);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_GE(reports.size(), 3u);
}

TEST_F(IpcTest, CopyDataGivesUpAfterItsTimeLimit) {
    std::atomic<bool> release{false};
    auto server = Server::Start(kClientWindowClass, [&](const Message&) {
        // The handler blocks for up to 300 × 10 ms = 3 s unless released, far past the 200 ms
        // limit given below.
        for (int i = 0; i < 300 && !release; ++i) std::this_thread::sleep_for(10ms);
        return 1u;
    });
    ASSERT_TRUE(server);
    uint32_t reply = 5;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendCopyData(kClientWindowClass, 2, "1", 2, &reply, 200));
    EXPECT_EQ(errno, ETIMEDOUT);
    // The reply is zeroed on timeout, not left at its initial 5. The 2 s bound shows the call did
    // not wait for the handler.
    EXPECT_EQ(reply, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // Lets the handler return within 10 ms, so destroying server at scope end is not held up for
    // the rest of the 3 s.
    release = true;
}

TEST_F(IpcTest, AnotherUserIsNotServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto server = StartRecorder(1);
    ASSERT_TRUE(server);
    // Open the way to the socket so that only the peer check stands between them.
    std::string path = EndpointPath(kClientWindowClass);
    // Directories get 0711 (traverse only) and the socket 0666, so file permissions no longer
    // block the other user and the peer-credential check alone must refuse.
    ASSERT_EQ(chmod(sandbox.runtimeDir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 1: could not become the other user, 2: connect failed, 0: closed without an answer.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        int fd = RawConnect(path);
        if (fd < 0) _exit(2);
        std::string frame = EncodeFrame({MessageKind::CopyData, 2, std::string("110\0", 4)});
        // A failed send still counts as refused, because the endpoint may close before the frame
        // is written.
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) _exit(0);
        char buf[16];
        _exit(read(fd, buf, sizeof buf) > 0 ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing reaches the handler, and the refusal is reported with the caller's uid.
    EXPECT_EQ(ReceivedCount(), 0u);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0], "ipc: refused a connection of user 65534");
}

TEST_F(IpcTest, NoEndpointWithoutATrustedRuntimeFolder) {
    // The fallback runtime folder is open to everybody: no endpoint in it, none in the current
    // folder, and nobody is looked for there.
    unsetenv("XDG_RUNTIME_DIR");
    std::string dir = sandbox.tempDir() + "/keldora-runtime-" + std::to_string(getuid());
    // chmod after mkdir sets 0777 even when the umask stripped bits from mkdir.
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string here = sandbox.path("cwd");
    // An empty working folder: rmdir at the end fails if the library made anything relative to the
    // current directory.
    ASSERT_EQ(mkdir(here.c_str(), 0700), 0);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(here.c_str()), 0);

    errno = 0;
    EXPECT_EQ(StartRecorder(1), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(EndpointExists(kClientWindowClass));
    EXPECT_FALSE(PostCommand(kClientWindowClass, 1028));
    EXPECT_EQ(errno, EACCES);
    // An empty path means no location is offered at all when the runtime folder is refused.
    EXPECT_EQ(EndpointPath(kClientWindowClass), "");
    // The old working directory is restored before the rmdir checks, so a failed expectation above
    // still leaves the process where it was.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(rmdir(here.c_str()), 0) << "something was made in the current folder";
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "something was made in the refused folder";
}

}  // namespace
}  // namespace kd::ipc
