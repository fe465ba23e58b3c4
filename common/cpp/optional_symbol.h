// Interfaces that a system may lack, looked up by name once per process.
//
//   static OptionalSymbol sdBooted("libsystemd.so.0", "sd_booted");
//   if (auto fn = sdBooted.As<int (*)()>()) booted = fn() > 0; else booted = fallback;
//
// The first call loads the library and looks the entry up; the result, a failure included, is
// remembered and never looked up again. There is no lock: two threads racing through the first
// call both look up and store the same answer. The library stays loaded for the whole process,
// so a remembered entry never dangles.
#pragma once

#include <atomic>

class OptionalSymbol {
  public:
    // `library` is a file name as dlopen takes it; null searches what the process has loaded.
    constexpr OptionalSymbol(const char* library, const char* name)
        : library_(library), name_(name) {}
    OptionalSymbol(const OptionalSymbol&) = delete;
    OptionalSymbol& operator=(const OptionalSymbol&) = delete;

    // The entry, or null when the library or the entry does not exist.
    void* Get();
    template <class Fn>
    Fn As() {
        return reinterpret_cast<Fn>(Get());
    }
    bool Available() { return Get() != nullptr; }
    // How many lookups this entry has made; 1 after any number of calls from one thread.
    int lookups() const { return lookups_.load(std::memory_order_relaxed); }

  private:
    const char* library_;
    const char* name_;
    std::atomic<void*> entry_{nullptr};
    std::atomic<bool> looked_{false};
    std::atomic<int> lookups_{0};
};
