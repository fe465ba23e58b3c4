/*
 * Accepts connections on up to four listeners (plain, TLS, HTTP, HTTPS) and serves each connection
 * on its own detached thread. Run polls the stop descriptor together with the open listeners.
 * AcceptFrom takes pending connections and counts them in active_ under mu_, and those over
 * maxConnections go to Reject, which journals the refusal and answers 503 when no TLS is involved.
 * Each serving thread then decrements active_ and notifies idle_, which lets Run, once it has
 * closed the listeners on stop, wait up to shutdownMs for open connections. Listen comes before
 * Run, and a listener whose port option is negative stays closed with fd -1.
 */
#include "counterparts/server/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "counterparts/server/handler.h"
#include "counterparts/server/util.h"

namespace ksim {

// Closes the listeners that are still open. Run sets each fd to -1 after closing it, so nothing is
// closed twice.
Server::~Server() {
    for (Listener* l : {&plain_, &secure_, &http_, &https_})
        if (l->fd >= 0) close(l->fd);
}

// Listeners open in a fixed order. The first failure returns its error, and listeners already
// opened stay open until the destructor.
bool Server::Listen(std::string* error) {
    if (ctx_.opts.kxtpPort >= 0 &&
        !OpenListener(ctx_.opts.listen, ctx_.opts.kxtpPort, &plain_, error))
        return false;
    if (ctx_.opts.tlsPort >= 0 &&
        !OpenListener(ctx_.opts.listen, ctx_.opts.tlsPort, &secure_, error))
        return false;
    if (ctx_.opts.httpPort >= 0 &&
        !OpenListener(ctx_.opts.listen, ctx_.opts.httpPort, &http_, error))
        return false;
    if (ctx_.opts.httpsPort >= 0 &&
        !OpenListener(ctx_.opts.listen, ctx_.opts.httpsPort, &https_, error))
        return false;
    return true;
}

// kxtp and tls always appear, as "off" when closed. http and https appear only when open.
std::string Server::ListeningLine() const {
    std::string line = "listening kxtp=" + (plain_.fd >= 0 ? plain_.text : std::string("off")) +
                       " tls=" + (secure_.fd >= 0 ? secure_.text : std::string("off"));
    if (http_.fd >= 0) line += " http=" + http_.text;
    if (https_.fd >= 0) line += " https=" + https_.text;
    return line;
}

// Journals a refused connection with an empty request, no headers and the outcome "rejected".
void Server::Reject(int fd, const std::string& peer, bool tls, bool http) {
    std::string line =
        (http ? std::string("HTTP/1.1") : "KXTP/" + ctx_.opts.protocol) + " 503 " + ReasonText(503);
    Json e = Json::object();
    int64_t now = WallMs();
    e["start"] = now;
    e["end"] = now;
    e["peer"] = peer;
    e["transport"] = http ? (tls ? "https" : "http") : (tls ? "tls" : "kxtp");
    e["request"] = nullptr;
    e["headers"] = Json::array();
    e["body"] = Json{{"size", 0}, {"type", nullptr}};
    e["answers"] = Json::array();
    e["outcome"] = "rejected";
    e["error"] = "more than " + std::to_string(ctx_.opts.maxConnections) + " connections";
    // A TLS client would need a handshake first, which the accept loop must not wait for.
    if (!tls) {
        // A single nonblocking send. The answer is journaled only if the whole text went out in
        // one call. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        std::string text = line + "\r\nx-options: " + std::to_string(ctx_.opts.optionBits) +
                           (http ? "\r\nConnection: close" : "") + "\r\ncontent-length: 0\r\n\r\n";
        if (send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
            static_cast<ssize_t>(text.size()))
            e["answers"].push_back(line);
    }
    // Journaled before the end of the connection shows, so a client that saw it finds the line.
    ctx_.journal.Write(e);
    // Shuts the write side, then drains what the client already sent without waiting, before
    // closing. Closing with unread data pending typically makes TCP send a reset that can discard
    // the 503 before the client reads it.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    close(fd);
    std::fprintf(stderr, "%s rejected: too many connections\n", peer.c_str());
}

void Server::AcceptFrom(const Listener& l, bool tls, bool http) {
    for (int round = 0; round < 64; ++round) {  // bounded, so one listener cannot starve
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These errno values mean no connection is left or a passing failure. Only other
            // errors are printed, and every error ends this round.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
            return;
        }
        std::string peer = FormatPeer(sa);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A slot is taken before the thread exists, so every later failure path must give it
            // back: a failed SSL setup and a failed thread start both do.
            if (active_ >= ctx_.opts.maxConnections) {
                Reject(fd, peer, tls, http);
                continue;
            }
            ++active_;
        }
        SSL* ssl = nullptr;
        if (tls) {
            // The session comes from the shared context. The handshake happens on the serving
            // thread, not in the accept loop.
            ssl = SSL_new(tls_);
            if (!ssl || SSL_set_fd(ssl, fd) != 1) {
                std::fprintf(stderr, "%s: SSL_new failed\n", peer.c_str());
                if (ssl) SSL_free(ssl);
                close(fd);
                std::lock_guard<std::mutex> lock(mu_);
                --active_;
                continue;
            }
        }
        try {
            // After serving, the thread frees its slot and wakes a shutdown wait in Run.
            std::thread([this, fd, ssl, peer, http] {
                if (http)
                    ServeHttpConnection(ctx_, fd, ssl, peer);
                else
                    ServeConnection(ctx_, fd, ssl, peer);
                std::lock_guard<std::mutex> lock(mu_);
                --active_;
                idle_.notify_all();
            }).detach();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: no thread: %s\n", peer.c_str(), e.what());
            if (ssl) SSL_free(ssl);
            std::lock_guard<std::mutex> lock(mu_);
            --active_;
            Reject(fd, peer, tls, http);
        }
    }
}

int Server::Run() {
    struct Watched {
        Listener* l;
        bool tls, http;
    };
    const Watched watched[] = {{&plain_, false, false},
                               {&secure_, true, false},
                               {&http_, false, true},
                               {&https_, true, true}};
    for (;;) {
        // Five entries: the stop descriptor plus up to four listeners.
        pollfd p[5];
        const Watched* at[5] = {};
        nfds_t n = 0;
        p[n++] = {ctx_.stopFd, POLLIN, 0};
        for (const Watched& w : watched) {
            if (w.l->fd < 0) continue;
            at[n] = &w;
            p[n++] = {w.l->fd, POLLIN, 0};
        }
        int rc = poll(p, n, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "poll: %s\n", std::strerror(errno));
            break;
        }
        // Stop wins over connections pending in the same poll.
        if (p[0].revents) break;
        for (nfds_t i = 1; i < n; ++i)
            if (p[i].revents) AcceptFrom(*at[i]->l, at[i]->tls, at[i]->http);
    }
    // No new connections from here on; open ones see the stop descriptor and end.
    for (Listener* l : {&plain_, &secure_, &http_, &https_}) {
        if (l->fd >= 0) close(l->fd);
        l->fd = -1;
    }
    std::unique_lock<std::mutex> lock(mu_);
    // Returns early once active_ is 0. The result is the count of connections still open when the
    // wait ends, or 0 after a clean stop.
    idle_.wait_for(lock, std::chrono::milliseconds(ctx_.opts.shutdownMs),
                   [this] { return active_ == 0; });
    return active_;
}

}  // namespace ksim
