#include "common/cpp/optional_symbol.h"

#include <dlfcn.h>

void* OptionalSymbol::Get() {
    if (looked_.load(std::memory_order_acquire)) return entry_.load(std::memory_order_relaxed);
    lookups_.fetch_add(1, std::memory_order_relaxed);
    void* found = nullptr;
    if (!library_) {
        found = dlsym(RTLD_DEFAULT, name_);
    } else if (void* lib = dlopen(library_, RTLD_LAZY | RTLD_LOCAL)) {
        // Never closed: callers keep the entry for the life of the process.
        found = dlsym(lib, name_);
    }
    if (!found) dlerror();  // clear the message so it cannot be mistaken for a later failure
    entry_.store(found, std::memory_order_relaxed);
    looked_.store(true, std::memory_order_release);
    return found;
}
