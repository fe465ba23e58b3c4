// Test side of the wire: starts keldora-server, talks to it over raw sockets or raw OpenSSL,
// and splits what it answers into status lines, headers and bodies.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace simtest {

// One started server. Always asks for ports 0 and reads the real ones from its first lines.
class SimServer {
  public:
    // `env` is added to the server's environment (Kerberos settings, for one).
    SimServer(const kd::test::Sandbox& sandbox, const std::vector<std::string>& extraArgs,
              const std::string& listen = "127.0.0.1",
              const std::map<std::string, std::string>& env = {});
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    int httpPort() const { return httpPort_; }       // KXTP over HTTP
    int httpsPort() const { return httpsPort_; }     // KXTP over HTTPS
    const std::string& pem() const { return pem_; }  // self-signed certificate, when made
    const std::string& journal() const { return journal_; }
    kd::test::ChildProcess& process() { return *proc_; }
    // The journal's lines so far, parsed.
    std::vector<nlohmann::json> JournalLines() const;
    // Waits until the journal has at least `n` lines; returns them.
    std::vector<nlohmann::json> WaitJournal(size_t n, int timeoutMs = 5000) const;

  private:
    std::unique_ptr<kd::test::ChildProcess> proc_;
    bool ok_ = false;
    int port_ = 0, tlsPort_ = 0, httpPort_ = 0, httpsPort_ = 0;
    std::string pem_, journal_;
};

struct ClientOptions {
    std::string host = "127.0.0.1";
    bool tls = false;
    std::string caFile;  // certificate to trust; the peer must verify against it
    std::string verifyName = "localhost";
};

// A raw client connection with deadlines on every read.
class Conn {
  public:
    Conn() = default;
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool Open(int port, const ClientOptions& o, std::string* error);
    bool Write(const std::string& data);  // false once the peer has gone
    void HalfClose();                     // no more data from us (TCP FIN)
    // Reads until the peer closes or `timeoutMs` passes. `eof` tells which.
    std::string ReadAll(int timeoutMs, bool* eof);
    // Reads until `needle` has arrived (true) or the time is up or the peer closed (false).
    bool ReadUntil(const std::string& needle, int timeoutMs);
    const std::string& received() const { return got_; }
    void Close();

  private:
    int ReadSome(int timeoutMs);  // >0 bytes, 0 eof, -1 timeout, -2 error
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string got_;
};

// Sends `request` (then half-closes) and returns everything until the server closes.
std::string Exchange(int port, const std::string& request, const ClientOptions& o = {},
                     int timeoutMs = 10000);

struct Answer {
    std::string statusLine;
    int code = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    const std::string* Header(const std::string& name) const;
};

// Splits a server transcript into its status blocks; a body follows a block with a non-zero
// content-length. Whatever does not form a whole block is left in `rest`.
std::vector<Answer> ParseAnswers(const std::string& raw, std::string* rest = nullptr);
std::vector<int> Codes(const std::vector<Answer>& answers);

// The "Pass" header the client sends for a password (independently of the server's code).
std::string PassHeaderFor(const std::string& password);

using Headers = std::vector<std::pair<std::string, std::string>>;
// A request as the client writes it: the line, "Name: value" lines, the empty line, the body.
std::string Request(const std::string& line, const Headers& headers, const std::string& body = "");

// Seconds since 1970 counted in local time, as the server reports "DateChanged".
long long LocalNowSeconds();

}  // namespace simtest
