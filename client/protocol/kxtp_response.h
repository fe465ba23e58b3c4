// Reading a server's answer: status lines (provisional ones first), headers, the body. The
// reader works on a small byte-source interface so that the same code runs over a socket, a TLS
// session or a buffer (tests and the fuzz target). Whatever the server sends, the outcome is a
// status code: the server's final one, or 609 when the answer cannot be read. Lines, header
// blocks and the body have caps, and the whole answer a deadline, so a hostile server costs
// bounded time and memory. Provisional answers are not counted against a cap: a long fax may
// report progress thousands of times. Nothing of them is kept but the count (each is read into
// the same line buffer and handed on at once), so they cost no memory however many come; the
// time limits end a server that never sends its final answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A stream of response bytes with the socket layer's read rules.
class ResponseSource {
  public:
    virtual ~ResponseSource() = default;
    // One line up to CR LF (a bare LF does not end it), stored without CR LF and terminated:
    // its length, or -1 closed, -2 error, -3 longer than size - 4, -4 time limit passed.
    virtual int ReadLine(char* buf, size_t size, uint32_t timeoutMs) = 0;
    // Exactly `count` bytes: count, or -1 closed, -2 error, -4 time limit passed.
    virtual int ReadExact(char* buf, size_t count, uint32_t timeoutMs) = 0;
};

// Bytes held in memory: the end of the data is a closed connection.
class MemoryResponseSource : public ResponseSource {
  public:
    MemoryResponseSource(const void* data, size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    int ReadLine(char* buf, size_t size, uint32_t timeoutMs) override;
    int ReadExact(char* buf, size_t count, uint32_t timeoutMs) override;

  private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;
};

// What the reader reports while it reads.
class ResponseEvents {
  public:
    virtual ~ResponseEvents() = default;
    // A status line named the protocol version (high nibble major, low minor).
    virtual void OnVersion(uint8_t) {}
    // An "x-options" header.
    virtual void OnOptions(uint32_t) {}
    // A provisional status line (100-199), reported at once.
    virtual void OnProvisional(int /*code*/, const char* /*reason*/) {}
};

struct ResponseLimits {
    uint32_t statusLineMs = 100000;  // each status line
    uint32_t headerLineMs = 30000;   // each header line
    uint32_t bodyMs = 60;            // the whole body
    size_t lineBuffer = 512;         // longest line: lineBuffer - 4 characters
    size_t maxBody = 16u << 20;      // larger announced bodies make the answer unreadable
    int maxHeaderLines = 100;        // per status line
    // The whole answer must have come by then: each read waits at most until it. A server that
    // keeps a request alive with valid lines, slowly, is ended here ("transfer time limit
    // passed", 609 like any other time-out).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Response {
    int code = 609;                // final status, or 609
    std::string reason;            // reason text of the final status line, at most 127 characters
    std::unique_ptr<char[]> body;  // bodyLength bytes and a terminating zero, or null
    uint32_t bodyLength = 0;
    int provisional = 0;  // provisional status lines read (stays at its maximum)
    std::string problem;  // why the answer is 609 or the body was dropped (for the log)
};

Response ReadResponse(ResponseSource& source, ResponseEvents& events,
                      const ResponseLimits& limits = ResponseLimits());
