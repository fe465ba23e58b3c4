// Lock diagnostics: the give-up warnings with a short limit, the table entries, leaving a lock
// that was never taken, and the log writer's own wait.
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "common/cpp/csection/csection.h"
#include "tests/log/log_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

class CsectionTest : public LogTest {
  protected:
    std::vector<std::string> Warnings() {
        std::vector<std::string> out;
        for (const auto& m : LogMessages(OwnLogPath()))
            if (m.rfind("warning:", 0) == 0) out.push_back(m);
        return out;
    }
};

// Holds `lock` on its own thread (taken through LockEnter or directly) until released.
class Holder {
  public:
    Holder(std::mutex& lock, bool diagnosed) : lock_(lock) {
        thread_ = std::thread([this, diagnosed] {
            if (diagnosed)
                LockEnter(lock_, 30000, "holder", 42);
            else
                lock_.lock();
            taken_ = true;
            while (!release_) std::this_thread::sleep_for(5ms);
            if (diagnosed)
                left_ = LockLeave(lock_, "holder", 43);
            else
                lock_.unlock();
        });
        WaitFor([this] { return taken_.load(); }, 10s);
    }
    ~Holder() { Release(); }
    bool Release() {
        release_ = true;
        if (thread_.joinable()) thread_.join();
        return left_;
    }

  private:
    std::mutex& lock_;
    std::thread thread_;
    std::atomic<bool> taken_{false}, release_{false}, left_{false};
};

TEST_F(CsectionTest, GiveUpNamesTheHolder) {
    std::mutex m;
    Holder holder(m, true);
    EXPECT_FALSE(LockEnter(m, 1000, "waiter", 7));
    auto w = Warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0], "warning: forced to wait more than 1 seconds in module waiter, l.7");
    EXPECT_TRUE(std::regex_match(
        w[1],
        std::regex(R"(warning: mutex was acquired in module holder, l\.42, [0-2] seconds ago)")))
        << w[1];

    // Going on after the give-up must not free the holder's lock.
    EXPECT_FALSE(LockLeave(m, "waiter", 9));
    EXPECT_FALSE(m.try_lock());
    EXPECT_TRUE(holder.Release());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

TEST_F(CsectionTest, ReleasedEntryKeepsZeroTimeAndUnknownLockSaysSo) {
    std::mutex m;
    ASSERT_TRUE(KD_LOCK_ENTER(m, 30000));
    kd::lockdiag::LockInfo info;
    ASSERT_TRUE(kd::lockdiag::LookupForTest(m, info));
    EXPECT_EQ(info.module, "csection_test");  // the caller's source module without extension
    EXPECT_GT(info.takenAt, 0u);
    ASSERT_TRUE(KD_LOCK_LEAVE(m));
    ASSERT_TRUE(kd::lockdiag::LookupForTest(m, info));
    EXPECT_EQ(info.takenAt, 0u);

    // Taken later without the diagnostics: the give-up reports the seconds since 1970.
    {
        Holder direct(m, false);
        EXPECT_FALSE(LockEnter(m, 100, "w", 2));
    }
    std::mutex unknown;
    {
        Holder direct(unknown, false);
        EXPECT_FALSE(LockEnter(unknown, 100, "w", 3));
    }
    auto w = Warnings();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "warning: forced to wait more than 0 seconds in module w, l.2");
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(
        w[1], sm,
        std::regex(
            R"(warning: mutex was acquired in module csection_test, l\.\d+, (\d+) seconds ago)")))
        << w[1];
    EXPECT_GT(std::stoll(sm[1]), 1600000000LL);
    EXPECT_EQ(w[2], "warning: forced to wait more than 0 seconds in module w, l.3");
    EXPECT_EQ(w[3], "warning: no known information about mutex");
}

TEST_F(CsectionTest, LeavingAnUnusedLockWarnsAndLeavesItAlone) {
    std::mutex m;
    m.lock();  // held, but not through LockEnter
    EXPECT_FALSE(LockLeave(m, "spool_watch", 77));
    EXPECT_EQ(Warnings(), std::vector<std::string>{
                              "warning: trying to leave unused mutex in module spool_watch, l.77"});
    EXPECT_FALSE(m.try_lock());  // still held
    m.unlock();
}

TEST_F(CsectionTest, WaitingTakesTheLockOnceItIsFree) {
    std::mutex m;
    std::atomic<bool> done{false};
    Holder holder(m, true);
    std::thread waiter([&] {
        EXPECT_TRUE(LockEnter(m, 30000, "waiter", 1));
        EXPECT_TRUE(LockLeave(m, "waiter", 2));
        done = true;
    });
    std::this_thread::sleep_for(150ms);  // let it poll a few rounds
    EXPECT_FALSE(done);
    holder.Release();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(CsectionTest, LogWriterGivesUpWithoutWaitingOnItsOwnLockAgain) {
    LogPrintf("before");
    kd::logging::SetWriterWaitForTest(1000);
    std::mutex& writer = kd::logging::WriterLockForTest();
    {
        Holder holder(writer, true);
        LogPrintf("while held");          // returns after the limit, its warnings and line written
        EXPECT_FALSE(writer.try_lock());  // the holder's lock was not released by the writer
        EXPECT_TRUE(holder.Release());
    }
    LogPrintf("after");
    auto messages = LogMessages(OwnLogPath());
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0], "before");
    EXPECT_TRUE(std::regex_match(
        messages[1],
        std::regex(R"(warning: forced to wait more than 1 seconds in module log, l\.\d+)")))
        << messages[1];
    EXPECT_TRUE(std::regex_match(
        messages[2],
        std::regex(R"(warning: mutex was acquired in module holder, l\.42, [0-2] seconds ago)")))
        << messages[2];
    EXPECT_EQ(messages[3], "while held");
    EXPECT_EQ(messages[4], "after");
}

}  // namespace
}  // namespace kd::test
