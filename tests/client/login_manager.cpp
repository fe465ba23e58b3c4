// The login manager's Inhibit call as the tests need it, on a private bus: prints each request
// and prints "released" when the holder closes the descriptor it was given.
//
//   DBUS_SYSTEM_BUS_ADDRESS=... login_manager
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

std::vector<int> g_held;  // read ends of the descriptors handed out

int Inhibit(sd_bus_message* m, void*, sd_bus_error*) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -errno;
    std::printf("inhibit what=%s who=%s why=%s mode=%s\n", what, who, why, mode);
    std::fflush(stdout);
    g_held.push_back(p[0]);
    r = sd_bus_reply_method_return(m, "h", p[1]);
    close(p[1]);  // the reply carries its own copy
    return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return 1;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", kManager, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_wait(bus, 50 * 1000);
        for (size_t i = 0; i < g_held.size();) {
            pollfd p{g_held[i], POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLIN))) {
                std::printf("released\n");
                std::fflush(stdout);
                close(g_held[i]);
                g_held.erase(g_held.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    sd_bus_slot_unref(slot);
    sd_bus_unref(bus);
    return 0;
}
