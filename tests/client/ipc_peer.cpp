// The other process of the messaging tests: an endpoint that prints what it receives, or a
// client that posts and sends.
//
//   ipc_peer serve <reply>                  serve until a destroy message arrives
//   ipc_peer exists                         exit 0 when an endpoint answers
//   ipc_peer command <id> | destroy | registered <name>
//   ipc_peer copydata <kind> <text> [count] send count times, print "reply <n>" for each
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/cpp/textutil.h"
#include "platform/ipc/ipc.h"

using namespace kd::ipc;

namespace {

int Serve(uint32_t reply) {
    std::atomic<bool> stop{false};
    auto server = Server::Start(
        kClientWindowClass,
        [&](const Message& m) {
            std::string payload = m.payload;
            for (char& c : payload)
                if (c == '\0') c = '~';  // the terminator, made visible
            std::printf("msg kind=%u arg=%u payload=%s\n", static_cast<unsigned>(m.kind),
                        m.argument, payload.c_str());
            std::fflush(stdout);
            if (m.kind == MessageKind::Destroy) stop = true;
            return reply;
        },
        [](const std::string& line) {
            std::printf("report %s\n", line.c_str());
            std::fflush(stdout);
        });
    if (!server) {
        std::printf("start failed: %s\n", std::strerror(errno));
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 600 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return stop ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    auto num = [&](int i) {
        return static_cast<uint32_t>(argc > i ? ParseDecimalPrefix(argv[i]) : 0);
    };
    if (verb == "serve") return Serve(num(2));
    if (verb == "exists") return EndpointExists(kClientWindowClass) ? 0 : 1;
    if (verb == "command") return PostCommand(kClientWindowClass, num(2)) ? 0 : 1;
    if (verb == "destroy") return PostDestroy(kClientWindowClass) ? 0 : 1;
    if (verb == "registered")
        return PostRegistered(kClientWindowClass, argc > 2 ? argv[2] : "") ? 0 : 1;
    if (verb == "copydata" && argc > 3) {
        uint32_t count = argc > 4 ? num(4) : 1;
        for (uint32_t i = 0; i < count && i < 1000; ++i) {
            uint32_t reply = 0;
            bool ok =
                SendCopyData(kClientWindowClass, num(2), argv[3], std::strlen(argv[3]) + 1, &reply);
            std::printf(ok ? "reply %u\n" : "failed %u\n",
                        ok ? reply : static_cast<unsigned>(errno));
        }
        return 0;
    }
    std::fprintf(stderr, "usage: ipc_peer serve|exists|command|destroy|registered|copydata ...\n");
    return 2;
}
