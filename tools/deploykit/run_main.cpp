// deploykit-run: does what a setup program does with deploykit. It loads the library, finds a
// condition or action by number or by name and calls it with p1, p2 and p3, and prints the
// result; "list" prints the numbers and names.
//
//   deploykit-run [--library FILE] list
//   deploykit-run [--library FILE] condition|action NUMBER|NAME [p1 [p2 [p3]]]
//
// A parameter left out is null; "" is an empty text. Exit code: 0 when the result is not 0
// (true, success), 1 when it is 0, 2 for a bad command line or a library that does not load.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tools/deploykit/deploykit.h"

namespace {

constexpr int kMaxIndex = 32;

using AliasFn = char* (*)(int32_t, char*);

int Usage(FILE* out = stderr) {
    std::fputs(
        "usage: deploykit-run [--library FILE] list\n"
        "       deploykit-run [--library FILE] condition|action NUMBER|NAME "
        "[p1 [p2 [p3]]]\n",
        out);
    return 2;
}

// The index of `what` (a number or a name, ignoring case); -1 when no such one exists.
int FindIndex(AliasFn alias, const std::string& what) {
    char buf[kDeployKitAliasSize];
    size_t used = 0;
    long n = ParseDecimalPrefix(what, &used);
    if (used == what.size() && used > 0)
        return n >= 0 && n < kMaxIndex && alias(static_cast<int32_t>(n), buf) ? static_cast<int>(n)
                                                                              : -1;
    for (int i = 0; i < kMaxIndex; ++i)
        if (alias(i, buf) && EqualsNoCase(buf, what)) return i;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return 0;
    }
    int arg = 1;
    std::string library = kd::sys::JoinPath(kd::sys::ProgramFolder(), "libdeploykit.so");
    if (arg + 1 < argc && std::strcmp(argv[arg], "--library") == 0) {
        library = argv[arg + 1];
        arg += 2;
    }
    if (arg >= argc) return Usage();
    void* lib = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "deploykit-run: %s\n", dlerror());
        return 2;
    }
    auto conditionAlias = reinterpret_cast<AliasFn>(dlsym(lib, "GetConditionAlias"));
    auto executionAlias = reinterpret_cast<AliasFn>(dlsym(lib, "GetExecutionAlias"));
    auto version = reinterpret_cast<int32_t (*)()>(dlsym(lib, "GetDllVersion"));
    if (!conditionAlias || !executionAlias || !version) {
        std::fprintf(stderr, "deploykit-run: %s is no deploykit library\n", library.c_str());
        return 2;
    }
    std::string verb = argv[arg++];
    if (verb == "list") {
        char buf[kDeployKitAliasSize];
        std::printf("version %d\n", version());
        for (int i = 0; i < kMaxIndex; ++i)
            if (conditionAlias(i, buf)) std::printf("condition %d %s\n", i, buf);
        for (int i = 0; i < kMaxIndex; ++i)
            if (executionAlias(i, buf)) std::printf("action %d %s\n", i, buf);
        return 0;
    }
    bool condition = verb == "condition";
    if ((!condition && verb != "action") || arg >= argc || argc - arg > 4) return Usage();
    int index = FindIndex(condition ? conditionAlias : executionAlias, argv[arg++]);
    if (index < 0) {
        std::fprintf(stderr, "deploykit-run: no such %s: %s\n", verb.c_str(), argv[arg - 1]);
        return 2;
    }
    std::string symbol = (condition ? "GetCondition_" : "SetExecution_") + std::to_string(index);
    auto fn = reinterpret_cast<DeployKitFunction>(dlsym(lib, symbol.c_str()));
    if (!fn) {
        std::fprintf(stderr, "deploykit-run: %s is missing\n", symbol.c_str());
        return 2;
    }
    const char* p[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < 3 && arg < argc; ++i) p[i] = argv[arg++];
    int32_t result = fn(nullptr, nullptr, p[0], p[1], p[2]);
    std::printf("%d\n", result);
    return result != 0 ? 0 : 1;
}
