/*
 * Runs a loopback HTTP proxy. The constructor binds a free port and starts an acceptor thread, and
 * the acceptor hands each connection to a worker thread that runs Serve. Serve reads the request
 * head, records its first line in requests_, then either tunnels a CONNECT or rewrites an
 * absolute-form request into origin form and relays the answer. lock_ guards both requests_ and
 * workers_. The destructor wakes the acceptor through the stop pipe, then joins the acceptor and
 * every worker.
 */
#include "tests/harness/http_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kd::test {
namespace {

using Clock = std::chrono::steady_clock;
// This limit also bounds how long the destructor can wait for a worker to join.
constexpr auto kConnectionLimit = std::chrono::seconds(30);  // every connection ends by then
constexpr size_t kMaxHead = 64 * 1024;

int MsLeft(Clock::time_point end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // A deadline that has already passed becomes 0, so poll returns at once and the caller's loop
    // ends.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a peer that has closed show up as an error return instead of SIGPIPE.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ConnectTo(const std::string& hostPort) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = hostPort.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    // Only IPv4 literals are accepted, because no name lookup is done.
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;  // loopback tests only
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Passes bytes both ways until one side closes or the time is up.
void Relay(int a, int b, Clock::time_point end) {
    char buf[16384];
    // The round counter puts an upper bound on the loop, in addition to the deadline.
    for (int round = 0; round < 1000000; ++round) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (poll(p, 2, MsLeft(end)) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
            // Bytes read from `a` go to `b` and bytes read from `b` go to `a`. An end of stream, a
            // receive error or a failed send on either side ends the relay.
            if (n <= 0 || !SendAll(i == 0 ? b : a, buf, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace

HttpProxy::HttpProxy() {
    // Binding to port 0 lets the kernel choose a free port, and getsockname then reads which one
    // it chose.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        pipe2(stop_, O_CLOEXEC) != 0)
        return;
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

HttpProxy::~HttpProxy() {
    if (stop_[1] >= 0) {
        char c = 1;
        // The single byte makes stop_[0] readable, which wakes Accept from its poll so that it
        // returns.
        ssize_t ignored = write(stop_[1], &c, 1);
        (void)ignored;
    }
    // The acceptor is joined before the workers, so workers_ can no longer grow while the workers
    // are being joined.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : workers_) t.join();
    for (int fd : {listen_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
}

std::vector<std::string> HttpProxy::Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

void HttpProxy::Accept() {
    for (;;) {
        pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // This poll has no timeout, so only a new connection or the stop byte wakes it.
        if (poll(p, 2, -1) < 0 || p[1].revents) return;
        int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The lock keeps this push from racing with another thread's access to workers_.
        std::lock_guard<std::mutex> hold(lock_);
        workers_.emplace_back([this, client] {
            Serve(client);
            close(client);
        });
    }
}

void HttpProxy::Serve(int client) {
    const auto end = Clock::now() + kConnectionLimit;
    std::string head;
    char buf[16384];
    // Reading stops at the blank line that ends the head, or once 64 KiB have been read. `head`
    // can already hold bytes that come after the blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, MsLeft(end)) <= 0) return;
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    const size_t headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The line is recorded before it is parsed, so a malformed request still shows up in
        // Requests().
        requests_.push_back(line);
    }
    const size_t a = line.find(' '), b = line.rfind(' ');
    if (a == std::string::npos || b <= a) return;
    const std::string method = line.substr(0, a), target = line.substr(a + 1, b - a - 1);
    if (method == "CONNECT") {
        int server = ConnectTo(target);
        // The answer to a CONNECT is either 200 or, when the target cannot be reached, 502.
        const char* reply = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                        : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        if (SendAll(client, reply, std::strlen(reply)) && server >= 0) {
            // Bytes that came after the CONNECT head already belong to the tunnel.
            std::string early = head.substr(headEnd + 4);
            if (early.empty() || SendAll(server, early.data(), early.size()))
                Relay(client, server, end);
        }
        if (server >= 0) close(server);
        return;
    }
    // "http://host:port/path": on to host:port with the path alone, and no keeping of the
    // connection, so each client connection carries one request.
    const std::string prefix = "http://";
    if (target.compare(0, prefix.size(), prefix) != 0) return;
    const size_t slash = target.find('/', prefix.size());
    const std::string hostPort = target.substr(prefix.size(), slash - prefix.size());
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    int server = ConnectTo(hostPort);
    if (server < 0) {
        const char* reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        SendAll(client, reply, std::strlen(reply));
        return;
    }
    // Connection: close is inserted right after the request line. What follows is the rest of the
    // original head, starting with its "\r\n", plus any body bytes that were already read.
    std::string forwarded =
        method + " " + path + line.substr(b) + "\r\nConnection: close" + head.substr(line.size());
    if (SendAll(server, forwarded.data(), forwarded.size())) Relay(client, server, end);
    close(server);
}

}  // namespace kd::test
