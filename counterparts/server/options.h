// Command line of keldora-server.
#pragma once

#include <cstddef>
#include <string>

namespace ksim {

struct ServerOptions {
    std::string listen = "127.0.0.1";   // numeric IPv4 or IPv6 address to bind
    int kxtpPort = 7667;                // plain listener; 0 = any free port, -1 = none
    int tlsPort = 7668;                 // TLS listener; 0 = any free port, -1 = none
    int httpPort = -1;                  // KXTP over HTTP; 0 = any free port, -1 = none
    int httpsPort = -1;                 // KXTP over HTTPS; 0 = any free port, -1 = none
    std::string httpAuth = "none";      // logon the HTTP listeners ask for: negotiate,basic,ntlm
    std::string keytab;                 // keys of the HTTP service for Negotiate
    std::string certFile;               // PEM certificate chain; empty: make a self-signed one
    std::string keyFile;                // PEM private key belonging to certFile
    std::string stateDir;               // where the self-signed certificate is written
    std::string protocol = "2.0";       // version in every status line ("KXTP/<protocol>")
    unsigned long optionBits = 0;       // value of "x-options" in every answer
    std::string openlinkUrl;            // options answer body {"OPENLINK":{"URL":...}}
    std::string optionsBodyFile;        // options answer body taken verbatim from this file
    std::string usersFile;              // "user password" lines; empty: everyone is let in
    std::string scenarioFile;           // per-number answers (scenario.h)
    std::string journalFile;            // one JSON line per connection
    std::string storeDir;               // received documents are kept here when set
    int idleTimeoutMs = 10000;          // longest silence of a client before it is given up
    int requestTimeoutMs = 60000;       // the whole request head must arrive within this
    int maxHeaderLines = 100;           // header lines of one request
    size_t maxLineLength = 8192;        // bytes of one request or header line
    size_t maxBody = 64u << 20;         // bytes of one request body
    size_t maxBodyMemory = 256u << 20;  // bytes of all request bodies held at once; more get 503
    bool lenient = false;               // take LF-only lines and any KXTP/d.d from clients
    int maxConnections = 128;           // connections served at once; more get 503
    int maxJobs = 10000;                // queued jobs kept at once
    int delayMs = 20;                   // pause before each status line unless a rule says
    int shutdownMs = 3000;              // how long a stop waits for open connections
    bool ssdp = false;                  // announce on the discovery group (IPv4 --listen only)
    unsigned ssdpState = 1;             // X-KX-STATE announced; bit value 1: available
    int ssdpInterval = 900;             // seconds between announcements
    std::string ssdpUsn;                // USN announced; empty: a random uuid
    bool ssdpByebye = true;             // "ssdp:byebye" when stopping
    bool ssdpAnswerSearch = true;       // answer M-SEARCH
};

// Parses argv into `opts`. False with a message in `error` on bad usage; `help` set for --help.
bool ParseOptions(int argc, char** argv, ServerOptions* opts, std::string* error, bool* help);

const char* UsageText();

}  // namespace ksim
