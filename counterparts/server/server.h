// The accept loop: a thread per connection up to a bound, 503 beyond it, and a stop that
// waits a bounded time for the connections still open.
#pragma once

#include <openssl/ssl.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "counterparts/server/context.h"
#include "counterparts/server/listener.h"

namespace ksim {

class Server {
  public:
    Server(ServerContext& ctx, SSL_CTX* tls) : ctx_(ctx), tls_(tls) {}
    ~Server();
    bool Listen(std::string* error);
    // "listening kxtp=127.0.0.1:7667 tls=127.0.0.1:7668", then " http=..." and " https=..."
    // for the HTTP listeners that are on
    std::string ListeningLine() const;
    // The plain listener's port, 0 when it is off.
    int PlainPort() const { return plain_.fd >= 0 ? plain_.port : 0; }
    // Serves until the stop descriptor becomes readable. Returns the number of connections
    // still open when the shutdown wait ran out.
    int Run();

  private:
    void AcceptFrom(const Listener& l, bool tls, bool http);
    void Reject(int fd, const std::string& peer, bool tls, bool http);

    ServerContext& ctx_;
    SSL_CTX* tls_;
    Listener plain_, secure_, http_, https_;
    std::mutex mu_;
    std::condition_variable idle_;
    int active_ = 0;
};

}  // namespace ksim
