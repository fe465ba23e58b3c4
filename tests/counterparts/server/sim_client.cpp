/*
 * Starts a keldora-server child process on ports the OS picks and drives it from the test side
 * over plain TCP or OpenSSL TLS. SimServer launches the binary with every port set to 0, then
 * reads the real ports and the certificate path from its stdout, and parses the JSON-lines journal
 * it writes. Conn owns one socket, an optional SSL_CTX and SSL, and a receive buffer that grows
 * across reads. Open must come before Write or any read, and every wait goes through poll against
 * a deadline. Exchange wraps a whole request and answer round, while ParseAnswers, Request and the
 * other helpers build requests and split transcripts into status blocks.
 */
#include "tests/counterparts/server/sim_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

namespace simtest {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from now until the deadline, clamped at 0. A deadline that has passed then gives
// poll a zero timeout, which returns at once, instead of a negative one, which would block with no
// limit.
int MsLeft(Clock::time_point d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// Compares lengths first, then each character through tolower. The cast to unsigned char keeps
// bytes above 127 from reaching tolower as negative values, which it does not accept.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

SimServer::SimServer(const kd::test::Sandbox& sandbox, const std::vector<std::string>& extraArgs,
                     const std::string& listen, const std::map<std::string, std::string>& env) {
    journal_ = sandbox.path("journal.jsonl");
    // Port 0 lets the server choose free ports, so tests running side by side do not collide; the
    // real numbers come back on its listening line. The journal and the state folder sit inside
    // the sandbox, so each test has its own.
    std::vector<std::string> args = {"--listen",     listen,
                                     "--kxtp-port",  "0",
                                     "--tls-port",   "0",
                                     "--journal",    journal_,
                                     "--state-dir",  sandbox.path("state"),
                                     "--http-port",  "0",
                                     "--https-port", "0"};
    // Extra arguments are appended after the defaults.
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    proc_ = std::make_unique<kd::test::ChildProcess>(
        kd::test::BuildPath("counterparts/server/keldora-server"), args, env);
    // On this early return ok_ stays false and every port stays 0, so callers must check ok()
    // before using the ports.
    if (!proc_->started() || !proc_->WaitForOutput("listening ", std::chrono::seconds(20))) {
        ADD_FAILURE() << "server did not start: " << proc_->Stderr();
        return;
    }
    // Give the line its end; the output file fills as the server writes.
    kd::test::WaitFor(
        [&] {
            // The wait above can end as soon as "listening " appears, before the rest of the line
            // is written. Waiting for the newline after it keeps the regex below from matching a
            // cut-off port number. The result is not checked, because the regex reports a missing
            // line itself.
            return proc_->Stdout().find("listening ") != std::string::npos &&
                   proc_->Stdout().find('\n', proc_->Stdout().find("listening ")) !=
                       std::string::npos;
        },
        std::chrono::seconds(5));
    std::string out = proc_->Stdout();
    std::smatch m;
    static const std::regex kLine(R"(listening kxtp=(\S+):(\d+) tls=(\S+):(\d+))");
    if (!std::regex_search(out, m, kLine)) {
        ADD_FAILURE() << "no listening line in: " << out;
        return;
    }
    port_ = std::stoi(m[2]);
    tlsPort_ = std::stoi(m[4]);
    // The HTTP and HTTPS ports are optional. Without this part of the line they stay 0, and ok_
    // does not depend on them.
    static const std::regex kHttp(R"( http=\S+:(\d+) https=\S+:(\d+))");
    if (std::regex_search(out, m, kHttp)) {
        httpPort_ = std::stoi(m[1]);
        httpsPort_ = std::stoi(m[2]);
    }
    static const std::regex kCert(R"(certificate (\S+))");
    // pem_ stays empty when the server prints no certificate line.
    if (std::regex_search(out, m, kCert)) pem_ = m[1];
    ok_ = port_ > 0 && tlsPort_ > 0;
}

// Rereads and parses the whole file on every call, so each call sees every line written so far. A
// missing file gives an empty vector. A line that is not JSON is recorded as a test failure and
// left out, so the count can be smaller than the file's line count.
std::vector<nlohmann::json> SimServer::JournalLines() const {
    std::vector<nlohmann::json> lines;
    if (!kd::test::FileExists(journal_)) return lines;
    std::istringstream in(kd::test::ReadFile(journal_));
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) {
            ADD_FAILURE() << "journal line is not JSON: " << line;
            continue;
        }
        lines.push_back(j);
    }
    return lines;
}

// The result of WaitFor is ignored. After the timeout the current lines are returned anyway,
// possibly fewer than n, and the caller's own size check reports the shortfall.
std::vector<nlohmann::json> SimServer::WaitJournal(size_t n, int timeoutMs) const {
    kd::test::WaitFor([&] { return JournalLines().size() >= n; },
                      std::chrono::milliseconds(timeoutMs));
    return JournalLines();
}

Conn::~Conn() {
    Close();
}

// The SSL object is freed before the context it was made from, then the socket is closed.
// Resetting the members makes a second call do nothing, for example the destructor running after
// an explicit Close.
void Conn::Close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
}

bool Conn::Open(int port, const ClientOptions& o, std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // With AI_NUMERICHOST, host must be a literal address and no name lookup is done, so a name
    // such as "localhost" ends in "bad address".
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(o.host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
        *error = "bad address " + o.host;
        return false;
    }
    fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect runs while the socket is still blocking. O_NONBLOCK is set only afterwards, so every
    // later read, write and handshake step waits through poll with a deadline.
    int rc = fd_ >= 0 ? connect(fd_, res->ai_addr, res->ai_addrlen) : -1;
    freeaddrinfo(res);
    if (rc != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (!o.tls) return true;

    ctx_ = SSL_CTX_new(TLS_client_method());
    // SSL_VERIFY_PEER with a null callback makes the handshake fail unless the peer's chain
    // verifies against the locations loaded into this context.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (!o.caFile.empty() && SSL_CTX_load_verify_locations(ctx_, o.caFile.c_str(), nullptr) != 1) {
        *error = "cannot load " + o.caFile;
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // in6_addr is large enough to hold either an IPv4 or an IPv6 result, so one buffer serves both
    // probes. A literal address is matched against the certificate's IP entries and any other
    // non-empty name against its host names. An empty verifyName sets no name check at all.
    in6_addr probe{};
    bool ip = inet_pton(AF_INET, o.verifyName.c_str(), &probe) == 1 ||
              inet_pton(AF_INET6, o.verifyName.c_str(), &probe) == 1;
    if (ip)
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), o.verifyName.c_str());
    else if (!o.verifyName.empty())
        SSL_set1_host(ssl_, o.verifyName.c_str());
    // The handshake gets 10 seconds in total. Each WANT_READ or WANT_WRITE waits for the matching
    // poll event using only the time left, then retries SSL_connect.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Clearing the queue before each call makes ERR_get_error below report this handshake's
        // failure rather than an older entry.
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            char text[256] = "handshake failed";
            // text keeps "handshake failed" when the queue is empty. The verify result number is
            // appended so a certificate rejection can be told apart from other failures.
            if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
            *error = std::string(text) + " (verify result " +
                     std::to_string(SSL_get_verify_result(ssl_)) + ")";
            return false;
        }
        pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) {
            *error = "handshake timed out";
            return false;
        }
    }
}

// Sends every byte or returns false. The 10-second deadline covers the whole buffer, not each
// chunk. A TLS write can need to read first, which is why WANT_READ waits for POLLIN.
bool Conn::Write(const std::string& data) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (done < data.size()) {
        if (ssl_) {
            size_t n = 0;
            ERR_clear_error();
            int r = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
            if (r == 1) {
                done += n;
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
            pollfd p{fd_, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
            continue;
        }
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, and so a false return,
        // instead of a SIGPIPE that would end the test process.
        ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EAGAIN, EINTR and a zero-byte send all fall through to waiting until the socket is
        // writable.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    }
    return true;
}

void Conn::HalfClose() {
    // Sends FIN while the read side stays open, so the server sees the end of the request and can
    // still answer.
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Each successful read takes up to 16384 bytes, appends them to got_ and returns their count. The
// deadline only matters while nothing is readable.
int Conn::ReadSome(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[16384];
    for (;;) {
        short want = POLLIN;
        if (ssl_) {
            size_t n = 0;
            ERR_clear_error();
            int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
            if (r == 1) {
                got_.append(buf, n);
                return static_cast<int>(n);
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            // A peer that disappears without close_notify, or a TLS protocol error, counts as end
            // of stream just like a clean close, so callers see 0.
            if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) return 0;  // gone without notify
            if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        } else {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                got_.append(buf, static_cast<size_t>(n));
                return static_cast<int>(n);
            }
            if (n == 0) return 0;
            // A reset connection also counts as end of stream. Any other error except EAGAIN and
            // EINTR gives -2.
            if (errno == ECONNRESET) return 0;
            if (errno != EAGAIN && errno != EINTR) return -2;
        }
        pollfd p{fd_, want, 0};
        int left = MsLeft(deadline);
        // No time left, or a poll that expires, gives -1. Otherwise the loop retries the read.
        if (left == 0 || poll(&p, 1, left) == 0) return -1;
    }
}

// Returns the whole buffer, including data read by earlier calls, not only this call's bytes. An
// error (-2) sets eof just as a close does.
std::string Conn::ReadAll(int timeoutMs, bool* eof) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    *eof = false;
    for (;;) {
        int r = ReadSome(MsLeft(deadline));
        if (r == 0 || r == -2) {
            *eof = true;
            break;
        }
        if (r == -1) break;
    }
    return got_;
}

bool Conn::ReadUntil(const std::string& needle, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got_.find(needle) == std::string::npos) {
        int r = ReadSome(MsLeft(deadline));
        // After end of stream or timeout it still reports whether the last bytes completed the
        // needle.
        if (r <= 0) return got_.find(needle) != std::string::npos;
    }
    return true;
}

// Uses one fresh connection per call. A failed Open records a test failure and returns an empty
// string.
std::string Exchange(int port, const std::string& request, const ClientOptions& o, int timeoutMs) {
    Conn c;
    std::string error;
    if (!c.Open(port, o, &error)) {
        ADD_FAILURE() << "cannot connect to port " << port << ": " << error;
        return {};
    }
    c.Write(request);
    // Only plain TCP half-closes. Over TLS the server must end the connection on its own for eof
    // to be set.
    if (!o.tls) c.HalfClose();  // a TLS half-close would need close_notify; not needed here
    bool eof = false;
    std::string all = c.ReadAll(timeoutMs, &eof);
    // A server that does not close in time is a non-fatal failure, and whatever arrived is still
    // returned.
    EXPECT_TRUE(eof) << "server did not close the connection; got: " << all;
    return all;
}

// Returns the first header whose name matches without regard to case. The pointer points into
// headers, so it is valid only while this Answer lives and its headers are unchanged.
const std::string* Answer::Header(const std::string& name) const {
    for (auto& [n, v] : headers)
        if (EqualsNoCase(n, name)) return &v;
    return nullptr;
}

std::vector<Answer> ParseAnswers(const std::string& raw, std::string* rest) {
    std::vector<Answer> out;
    size_t pos = 0;
    for (;;) {
        size_t end = raw.find("\r\n\r\n", pos);
        if (end == std::string::npos) break;
        std::istringstream head(raw.substr(pos, end - pos));
        Answer a;
        std::string line;
        std::getline(head, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        a.statusLine = line;
        // The code is read from just after the first space: "HTTP/1.1 404 Not Found" gives 404,
        // because from_chars stops at the next space. Text with no digits there leaves code at 0.
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            std::from_chars(line.data() + sp + 1, line.data() + line.size(), a.code);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            // A line without a colon becomes a header whose name is the whole line and whose value
            // is empty. Leading spaces of a value are trimmed, but trailing ones are kept.
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            a.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end + 4;
        // Without content-length no body is read, and the next block starts right after the empty
        // line.
        if (const std::string* len = a.Header("content-length")) {
            size_t n = std::stoul(*len);
            // An incomplete body stops parsing, and that answer is not added to the result.
            if (raw.size() - pos < n) break;
            a.body = raw.substr(pos, n);
            pos += n;
        }
        out.push_back(a);
    }
    // rest receives the text from pos on, and may be empty.
    if (rest) *rest = raw.substr(pos);
    return out;
}

std::vector<int> Codes(const std::vector<Answer>& answers) {
    std::vector<int> codes;
    for (auto& a : answers) codes.push_back(a.code);
    return codes;
}

// Takes the MD5 digest of the password. The first seven bytes become two lowercase hex digits
// each, and only the high four bits of the eighth byte follow. That makes 15 hex characters, which
// fit in text[32] with the terminator.
std::string PassHeaderFor(const std::string& password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), md, &len, EVP_md5(), nullptr);
    char text[32];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x%02x%1x", md[0], md[1], md[2], md[3],
                  md[4], md[5], md[6], md[7] >> 4);
    return text;
}

// Example: Request("LINE", {{"A", "1"}}) gives "LINE\r\nA: 1\r\n\r\n", followed by the body with
// no length header added.
std::string Request(const std::string& line, const Headers& headers, const std::string& body) {
    std::string r = line + "\r\n";
    for (auto& [n, v] : headers) r += n + ": " + v + "\r\n";
    return r + "\r\n" + body;
}

// tm_gmtoff is the local offset east of UTC in seconds, so at UTC+2 the result is 7200 more than
// time(). It follows daylight-saving changes.
long long LocalNowSeconds() {
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return static_cast<long long>(now) + local.tm_gmtoff;
}

}  // namespace simtest
