/*
 * Tests the base system helpers one group at a time: error texts and their log form, CRC-32
 * updating, module paths looked up by address, shared object sizes, threads, and lazily looked-up
 * optional symbols. The thread tests share Gate. GatedEntry records its kernel thread id, waits up
 * to 3000 rounds of 10 ms (about 30 seconds) for the gate to open, then marks itself finished.
 * This lets each test decide when a thread ends. The LoggedTest cases read the log back to check
 * the exact line written.
 */
#include "common/cpp/sysutil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpp/optional_symbol.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

using kd::test::LoggedTest;
using kd::test::SandboxTest;

TEST_F(LoggedTest, SystemErrorTextsAndTheirLogForm) {
    char buf[128];
    // The result is the given buffer itself. An 8-byte buffer keeps the first 7 characters, "No
    // such", and a null buffer gives null.
    EXPECT_EQ(FormatSystemError(ENOENT, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "No such file or directory");
    char small[8];
    EXPECT_STREQ(FormatSystemError(ENOENT, small, sizeof small), "No such");
    EXPECT_EQ(FormatSystemError(ENOENT, nullptr, 10), nullptr);

    struct Row {
        uint32_t code;
        const char* line;
    } rows[] = {
        {5, "open 5 Input/output error"},
        {0, "open 0 Success"},
        // The boundary itself is still decimal; one above it is hexadecimal.
        {0x80000000u, "open 2147483648 Unknown error -2147483648"},
        {0x80070005u, "open 80070005 Unknown error -2147024891"},
        {0xFFFFFFFFu, "open ffffffff Unknown error -1"},
    };
    for (const auto& r : rows) {
        // errno is set to EAGAIN before each call so that the check can prove LogSystemError
        // leaves it unchanged.
        errno = EAGAIN;
        // The rows show the form: name, code, then the system text for the code read as a signed
        // 32-bit value. Codes up to 0x80000000 print in decimal and codes above it in hex; for
        // example, 0xFFFFFFFF prints as ffffffff with the text for -1.
        LogSystemError("open", r.code);
        EXPECT_EQ(errno, EAGAIN) << "the caller's errno survives";
        EXPECT_TRUE(Logged(r.line)) << r.line << "\n" << LogText();
    }
    // A null name still logs the code and its text, after a leading blank.
    LogSystemError(nullptr, 2);
    EXPECT_TRUE(Logged(" 2 No such file or directory")) << LogText();
}

TEST(Crc32, CheckValueAndContinuation) {
    const char* digits = "123456789";
    // Starting from 0, the nine digits give the same value in one call or split 4 and 5, so a
    // running value can be passed back in.
    EXPECT_EQ(Crc32Update(0, digits, 9), 0xCBF43926u);
    uint32_t part = Crc32Update(0, digits, 4);
    EXPECT_EQ(Crc32Update(part, digits + 4, 5), 0xCBF43926u);
    // A zero length returns the running value unchanged, while a null pointer returns 0 whatever
    // the running value.
    EXPECT_EQ(Crc32Update(part, digits, 0), part);
    EXPECT_EQ(Crc32Update(part, nullptr, 5), 0u);
    // A megabyte in pieces equals the whole.
    std::vector<unsigned char> big(1 << 20);
    // i*7 truncated to a byte gives varied data. Since 1<<20 is 1048576, the 1000-byte pieces end
    // with a short piece of 576 bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    uint32_t whole = Crc32Update(0, big.data(), big.size());
    uint32_t pieces = 0;
    for (size_t off = 0; off < big.size(); off += 1000)
        pieces = Crc32Update(pieces, big.data() + off, std::min<size_t>(1000, big.size() - off));
    EXPECT_EQ(pieces, whole);
}

namespace {
// A function of this program whose address is used to look up the module holding it.
void LocalFunction() {}
}  // namespace

TEST(ModuleNames, ProgramAndLibraries) {
    const std::string program = kd::sys::ProgramPath();
    char buf[4096];
    // A null address means the program itself, and its folder comes back with a trailing slash.
    ASSERT_TRUE(ModuleFolder(nullptr, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), kd::sys::ProgramFolder() + "/");
    ASSERT_TRUE(ModuleBaseName(nullptr, buf, sizeof buf));
    EXPECT_STREQ(buf, "base_sysutil_test");

    // An address inside this program names the program, not what argv[0] said.
    ASSERT_TRUE(ModuleBaseName(reinterpret_cast<const void*>(&LocalFunction), buf, sizeof buf));
    EXPECT_STREQ(buf, "base_sysutil_test");
    EXPECT_EQ(ModuleFilePath(reinterpret_cast<const void*>(&LocalFunction)), program);

    // An address inside the C library names the library's real file.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* entry = dlsym(libc, "getpid");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(ModuleFolder(entry, buf, sizeof buf));
    std::string folder = buf;
    ASSERT_TRUE(ModuleBaseName(entry, buf, sizeof buf));
    EXPECT_EQ(folder.back(), '/');
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(std::string(buf), "libc.so.6");
    // Folder plus base name must be a readable file, so the two calls together give a real path.
    EXPECT_EQ(access((folder + buf).c_str(), R_OK), 0);
    dlclose(libc);

    // Memory that no module holds, and buffers that cannot take the name.
    std::vector<char> heap(64);
    StrCopy(buf, sizeof buf, "old");
    // A heap address belongs to no module, so the call fails and empties the buffer instead of
    // leaving "old" in it.
    EXPECT_FALSE(ModuleFolder(heap.data(), buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    char small[4];
    errno = 0;
    EXPECT_FALSE(ModuleFolder(nullptr, small, sizeof small));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(small, "");
    EXPECT_FALSE(ModuleBaseName(nullptr, small, sizeof small));
    EXPECT_FALSE(ModuleFolder(nullptr, nullptr, 100));
}

TEST_F(SandboxTest, SharedObjectSizeIsTheFilesSize) {
    int fd = open(sandbox.path("section").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 232448 fits in 32 bits and comes back unchanged; (1<<32)+5 comes back as 5, the low 32 bits
    // only.
    ASSERT_EQ(ftruncate(fd, 232448), 0);
    EXPECT_EQ(SharedObjectSize(fd), 232448u);
    // Only the low 32 bits, as the callers compare them.
    ASSERT_EQ(ftruncate(fd, (off_t{1} << 32) + 5), 0);
    EXPECT_EQ(SharedObjectSize(fd), 5u);
    close(fd);
    // A closed descriptor or -1 gives 0.
    EXPECT_EQ(SharedObjectSize(fd), 0u);
    EXPECT_EQ(SharedObjectSize(-1), 0u);
}

namespace {

// The test sets open to let the thread end; the thread writes finished and tid.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> tid{0};
};

void GatedEntry(void* p) {
    auto* g = static_cast<Gate*>(p);
    // The kernel thread id, compared later with the id StartThread reported.
    g->tid = static_cast<uint32_t>(syscall(SYS_gettid));
    // Bounded: a test that forgets to open the gate fails instead of hanging.
    for (int i = 0; i < 3000 && !g->open; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    g->finished = true;
}

}  // namespace

TEST(Threads, StartAtOnceAndWaitWithLimits) {
    Gate gate;
    uint32_t id = 0;
    // StartThread writes the id through its third argument before returning.
    ThreadHandle* t = StartThread(GatedEntry, &gate, &id);
    ASSERT_NE(t, nullptr);
    // The id is the kernel's, known when StartThread returns.
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, static_cast<uint32_t>(syscall(SYS_gettid)));
    ASSERT_TRUE(kd::test::WaitFor([&] { return gate.tid != 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(gate.tid.load(), id);

    auto before = std::chrono::steady_clock::now();
    errno = 0;
    // The gate is still closed, so a 100 ms wait must time out with ETIMEDOUT after at least that
    // long; a 0 ms wait only polls.
    EXPECT_FALSE(WaitThread(t, 100));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_FALSE(WaitThread(t, 0));

    gate.open = true;
    EXPECT_TRUE(WaitThread(t, 10000));
    EXPECT_TRUE(gate.finished);
    // Once the thread has ended, waiting again returns true at once, with 0 or with kWaitForever.
    EXPECT_TRUE(WaitThread(t, 0));  // ended already
    EXPECT_TRUE(WaitThread(t, kWaitForever));
    CloseThread(t);

    EXPECT_FALSE(WaitThread(nullptr, 10));
    // A null entry fails and sets the id to 0.
    EXPECT_EQ(StartThread(nullptr, nullptr, &id), nullptr);
    EXPECT_EQ(id, 0u);
}

TEST(Threads, HandleClosedBeforeTheEndLetsTheThreadFinish) {
    std::vector<Gate> gates(16);
    for (auto& g : gates) {
        // Each handle is closed at once, before its gate opens; all 16 threads must still run to
        // the end.
        ThreadHandle* t = StartThread(GatedEntry, &g);
        ASSERT_NE(t, nullptr);
        CloseThread(t);
    }
    for (auto& g : gates) g.open = true;
    EXPECT_TRUE(kd::test::WaitFor(
        [&] {
            for (auto& g : gates)
                if (!g.finished) return false;
            return true;
        },
        std::chrono::seconds(10)));
}

TEST(OptionalInterfaces, LookedUpOnceAndMissingOnesRemembered) {
    // Statics keep one object per symbol across the test, and lookups() counts how often the
    // symbol was resolved, so a second As must not raise it above 1.
    static OptionalSymbol present("libc.so.6", "getrandom");
    using GetRandom = ssize_t (*)(void*, size_t, unsigned);
    auto fn = present.As<GetRandom>();
    ASSERT_NE(fn, nullptr);
    unsigned char bytes[16] = {};
    EXPECT_EQ(fn(bytes, sizeof bytes, 0), 16);
    EXPECT_EQ(present.As<GetRandom>(), fn);
    EXPECT_EQ(present.lookups(), 1);

    // A missing library and a missing entry are each resolved once; the failure is then remembered
    // across the three rounds.
    static OptionalSymbol noLibrary("libkeldora-never-installed.so.7", "anything");
    static OptionalSymbol noEntry("libc.so.6", "keldora_no_such_entry");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(noLibrary.Available());
        EXPECT_EQ(noEntry.Get(), nullptr);
    }
    EXPECT_EQ(noLibrary.lookups(), 1);
    EXPECT_EQ(noEntry.lookups(), 1);

    // A null library name still finds getpid.
    static OptionalSymbol loaded(nullptr, "getpid");
    EXPECT_TRUE(loaded.Available());

    // First calls racing from several threads all see the same answer.
    static OptionalSymbol raced("libz.so.1", "crc32");
    // Eight threads race on the first Get, and all must see the same non-null pointer. The count
    // may be anything from 1 to 8, since first calls that overlap may each resolve.
    std::vector<void*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = raced.Get(); });
    for (auto& t : threads) t.join();
    for (void* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_NE(seen[0], nullptr);
    EXPECT_GE(raced.lookups(), 1);
    EXPECT_LE(raced.lookups(), 8);
}
