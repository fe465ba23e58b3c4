// Shared pieces of the socket layer's tests: a fresh layer and log per test, the log's lines,
// and small loopback peers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/cpp/ini_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/log_internal.h"
#include "net/net.h"
#include "net/net_internal.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

class NetTest : public SandboxTest {
  protected:
    void SetUp() override {
        kd::logging::ResetForTest();
        kd::ini::ResetForTest();
        kd::net::ResetForTest();
    }
    void TearDown() override {
        kd::net::ResetForTest();
        kd::logging::ResetForTest();
        kd::ini::ResetForTest();
    }

    // Everything this process logged so far.
    static std::string LogText() {
        char buf[4096];
        if (!GetLogFilePath(buf, sizeof buf, nullptr) || !FileExists(buf)) return "";
        return ReadFile(buf);
    }
    static size_t CountInLog(const std::string& needle) {
        std::string text = LogText();
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos;
             pos = text.find(needle, pos + 1))
            ++n;
        return n;
    }
};

// A socket that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// A TCP socket on 127.0.0.1 with a port of its own; listening when `backlog` >= 0.
inline Fd LoopbackTcp(int backlog, uint16_t* port) {
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (backlog >= 0) {
        EXPECT_EQ(listen(s.get(), backlog), 0);
    }
    socklen_t len = sizeof sa;
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return s;
}

inline NetAddress Addr(const char* text) {
    NetAddress a;
    EXPECT_TRUE(ParseAddress(text, &a)) << text;
    return a;
}

}  // namespace kd::test
