// deploykit_sleeper [stubborn]: says "ready" and waits up to a minute to be ended. "stubborn"
// ignores the request to end (SIGTERM), so only ending it by force works.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "stubborn") == 0) signal(SIGTERM, SIG_IGN);
    std::printf("ready\n");
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i) usleep(100 * 1000);
    return 0;
}
