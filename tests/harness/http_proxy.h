// A small forwarding HTTP proxy on loopback for tests: absolute-form requests are passed on to
// their server (one request per connection, as "Connection: close"), CONNECT opens a tunnel.
// It notes every request line it was asked, so a test can tell what went through it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kd::test {

class HttpProxy {
  public:
    HttpProxy();  // listens on 127.0.0.1 at a free port
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request lines seen so far ("CONNECT 127.0.0.1:8669 HTTP/1.1", "PUT http://...").
    std::vector<std::string> Requests();

  private:
    void Accept();
    void Serve(int client);

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace kd::test
