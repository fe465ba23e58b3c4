// A program of a local user that talks to the fax service through the client library, loaded by
// name as every program loads it. For tests that need the caller to be another user.
//   fax_client_tool enum | submit FILE NUMBER | register GUID IMAGE | unregister GUID | hold N
// Prints what it got; exits 0, or with the errno of the failing call. "hold" opens up to N
// connections to the service that each said hello, prints "held K", leaves them idle and prints
// "closed K" once the service has closed them all (exit 1 when it does not within a minute).
#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faxservice/fax_interface.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/faxservice/wire.h"

namespace {

std::u16string Wide(const char* s) {
    std::u16string out;
    for (; *s; ++s) out += static_cast<char16_t>(static_cast<unsigned char>(*s));
    return out;
}

template <typename F>
F Bind(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

int Failed(const char* what) {
    const int e = errno;
    std::printf("%s failed: %d %s\n", what, e, std::strerror(e));
    return e == 0 ? 1 : e;
}

// A connection that the service greeted, or -1.
int Greeted() {
    const std::string path = kd::fax::ServiceSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    kd::fax::wire::Fields reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !kd::fax::wire::Send(fd, {"hello"}) || !kd::fax::wire::Receive(fd, reply, nullptr, 10000) ||
        reply.empty() || reply[0] != "0") {
        close(fd);
        return -1;
    }
    return fd;
}

int Hold(int wanted) {
    std::vector<pollfd> held;
    for (int i = 0; i < wanted; ++i)
        if (int fd = Greeted(); fd >= 0) held.push_back({fd, POLLIN, 0});
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (closed < held.size() && std::chrono::steady_clock::now() < deadline) {
        if (poll(held.data(), held.size(), 200) <= 0) continue;
        for (pollfd& p : held) {
            if (p.fd < 0 || p.revents == 0) continue;
            char c;
            if (read(p.fd, &c, 1) > 0) continue;  // nothing is sent unasked; not a close
            close(p.fd);
            p.fd = -1;
            ++closed;
        }
    }
    std::printf("closed %zu\n", closed);
    return closed == held.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    void* lib = dlopen(FAX_CLIENT_LIBRARY, RTLD_NOW);
    if (lib == nullptr) {
        std::printf("%s\n", dlerror());
        return 65;
    }
    const std::string verb = argv[1];
    if (verb == "hold" && argc == 3)
        return Hold(std::atoi(argv[2]) > 1000 ? 1000 : std::atoi(argv[2]));
    if (verb == "register" && argc == 4) {
        auto reg = Bind<PFAXREGISTERSERVICEPROVIDERW>(lib, "FaxRegisterServiceProviderW");
        if (!reg(Wide(argv[2]).c_str(), u"Test", Wide(argv[3]).c_str(), u""))
            return Failed("register");
        return 0;
    }
    if (verb == "unregister" && argc == 3) {
        auto unreg = Bind<PFAXUNREGISTERSERVICEPROVIDERW>(lib, "FaxUnregisterServiceProviderW");
        if (!unreg(Wide(argv[2]).c_str())) return Failed("unregister");
        return 0;
    }
    auto connect = Bind<PFAXCONNECTFAXSERVERA>(lib, "FaxConnectFaxServerA");
    auto closeFax = Bind<PFAXCLOSE>(lib, "FaxClose");
    auto freeBuffer = Bind<PFAXFREEBUFFER>(lib, "FaxFreeBuffer");
    HANDLE fax = nullptr;
    if (!connect(nullptr, &fax)) return Failed("connect");
    int rc = 0;
    if (verb == "enum") {
        auto enumJobs = Bind<PFAXENUMJOBSA>(lib, "FaxEnumJobsA");
        PFAX_JOB_ENTRYA jobs = nullptr;
        DWORD count = 0;
        if (!enumJobs(fax, &jobs, &count)) {
            rc = Failed("enum");
        } else {
            std::printf("%u jobs\n", count);
            for (DWORD i = 0; i < count; ++i)
                std::printf("job %u user=<%s> to=<%s> queue=%08x status=%08x\n", jobs[i].JobId,
                            jobs[i].UserName, jobs[i].RecipientNumber, jobs[i].QueueStatus,
                            jobs[i].Status);
            freeBuffer(jobs);
        }
    } else if (verb == "submit" && argc == 4) {
        auto complete = Bind<PFAXCOMPLETEJOBPARAMSA>(lib, "FaxCompleteJobParamsA");
        auto send = Bind<PFAXSENDDOCUMENTA>(lib, "FaxSendDocumentA");
        PFAX_JOB_PARAMA params = nullptr;
        PFAX_COVERPAGE_INFOA cover = nullptr;
        if (!complete(&params, &cover)) return Failed("complete");
        params->RecipientNumber = argv[3];
        DWORD id = 0;
        if (!send(fax, argv[2], params, nullptr, &id))
            rc = Failed("submit");
        else
            std::printf("job %u\n", id);
        freeBuffer(params);
        freeBuffer(cover);
    } else {
        rc = 64;
    }
    closeFax(fax);
    return rc;
}
