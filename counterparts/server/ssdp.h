// The server's announcements on the discovery group: "ssdp:alive" at the start and then every
// interval, an answer to every root-device search, and "ssdp:byebye" when it stops. They go out
// from the listen address (IPv4 only), so a client sees the server at the address it serves on.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace ksim {

struct SsdpOptions {
    bool enabled = false;
    std::string address;        // numeric IPv4 address to send from (the listen address)
    int kxtpPort = 0;           // for LOCATION
    unsigned state = 1;         // X-KX-STATE; bit value 1: available to clients
    int intervalSeconds = 900;  // between two announcements (max-age is 1800)
    std::string usn;            // "uuid:<id>::upnp:rootdevice"; made at random when empty
    bool byebye = true;         // say goodbye when stopping
    bool answerSearch = true;   // answer M-SEARCH
};

class SsdpAnnouncer {
  public:
    explicit SsdpAnnouncer(SsdpOptions o) : opts_(std::move(o)) {}
    ~SsdpAnnouncer() { Stop(); }
    // Opens the sockets and starts the thread. False with a message in *error.
    bool Start(std::string* error);
    // Sends the byebye (unless switched off) and ends the thread.
    void Stop();
    const std::string& usn() const { return opts_.usn; }

  private:
    void Run();
    std::string Notify(const char* nts) const;
    std::string SearchAnswer() const;
    bool SendTo(const std::string& message, const void* sa, unsigned len);
    void Announce(const char* nts);

    SsdpOptions opts_;
    int send_ = -1;    // from the listen address
    int listen_ = -1;  // port 1900, in the group
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> started_{false};
};

}  // namespace ksim
