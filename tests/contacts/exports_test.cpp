// The shared library as a program loads it: the settings migration at load time, the exports,
// the update thread; and the update loop's timing with an injected clock.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "common/cpp/settings.h"
#include "contacts/core/background.h"
#include "contacts/core/database.h"
#include "contacts/core/item_types.h"
#include "contacts/lib/contacts_api.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

namespace kd::contacts {
namespace {

class Library : public kd::test::SandboxTest {
  protected:
    // Loaded inside the sandbox, so the library's settings migration writes the sandbox's
    // settings. The library stays loaded: its update thread may run until the process ends.
    void* Load() {
        void* lib = dlopen(kd::test::BuildPath("contacts/lib/libcontacts.so").c_str(), RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        return lib;
    }
    template <typename F>
    F Export(void* lib, const char* name) {
        void* sym = dlsym(lib, name);
        EXPECT_NE(sym, nullptr) << name;
        return reinterpret_cast<F>(sym);
    }
};

TEST_F(Library, TheFirstCallMigratesAndTheExportsWork) {
    void* lib = Load();
    ASSERT_NE(lib, nullptr);
    auto lastSync = Export<uint32_t (*)()>(lib, "GetContactsLastSyncInfo");
    auto testDb = Export<int32_t (*)(int32_t)>(lib, "CreateTestDatabase");
    auto update = Export<int32_t (*)(void*, uint32_t)>(lib, "UpdateContacts");
    auto init = Export<int32_t (*)()>(lib, "InitContacts");
    EXPECT_EQ(RegGetNumber(kSettingLibVersion), 0u);
    EXPECT_EQ(lastSync(), 0u);
    EXPECT_EQ(RegGetNumber(kSettingLibVersion), 5u);
    EXPECT_EQ(RegGetNumber(kSettingOptions), kOptionSurnameFirst);
    EXPECT_EQ(RegGetNumber(kSettingUpdatePeriod), 3600u);
    // Every source has its type and none is on until the user chooses it.
    for (auto [id, type] : {std::pair{kPersonalFoldersSettingsId, 1u},
                            {kVCardSourceId, 3u},
                            {kThunderbirdSourceId, 4u}}) {
        EXPECT_EQ(RegGetNumber(SourceSetting(id, "Type").c_str()), type) << id;
        EXPECT_EQ(RegGetNumber(SourceSetting(id, "Options").c_str()), 0u) << id;
    }
    EXPECT_EQ(testDb(7), 1);
    EXPECT_TRUE(kd::test::FileExists(DatabasePath()));
    // No source is on: the rebuild still installs a database.
    EXPECT_EQ(update(nullptr, 2), 1);
    EXPECT_NE(lastSync(), 0u);

    // The update thread writes the start time at once (no rebuild: bit 8 is off).
    RegSetNumber(true, kSettingLastUpdate, 0);
    EXPECT_EQ(init(), 1);
    EXPECT_TRUE(kd::test::WaitFor([&] { return lastSync() != 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(init(), 1);
}

TEST_F(Library, AnOlderLayoutIsCarriedForward) {
    RegSetNumber(true, kSettingLibVersion, 2);
    RegSetNumber(true, kSettingOptions, 0x18);
    MigrateContactsSettings();
    EXPECT_EQ(RegGetNumber(kSettingOptions), 0x18u);  // kept
    EXPECT_EQ(RegGetNumber(kSettingUpdatePeriod), 3600u);
    EXPECT_EQ(RegGetNumber(kSettingLibVersion), 5u);
}

// Settings of earlier versions with the sources this system lacks switched on (the automation
// interface: the personal folders source without its own file; the system address book): they
// go off with a line in the log each, and nothing else of them changes. A personal folders file
// that was on stays on.
class Migration : public kd::test::LoggedTest {};

TEST_F(Migration, StoredSourcesThisSystemLacksAreSwitchedOffAndLogged) {
    const std::string folders = SourceSetting(kPersonalFoldersSettingsId, "Options");
    const std::string book = SourceSetting(kRetiredAddressBookSettingsId, "Options");
    for (uint32_t folderOptions : {uint32_t{kSourceEnabled}, kSourceEnabled | kSourceOwnFile}) {
        SCOPED_TRACE(folderOptions);
        RegSetNumber(true, kSettingLibVersion, 4);
        RegSetNumber(true, kSettingOptions, kOptionUpdateAtStart);
        RegSetNumber(true, folders.c_str(), folderOptions);
        RegSetString(true, SourceSetting(kPersonalFoldersSettingsId, "Source").c_str(), "/a.pst");
        RegSetNumber(true, book.c_str(), kSourceEnabled | kSourceOwnFile);
        RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), kSourceEnabled);
        MigrateContactsSettings();
        EXPECT_EQ(RegGetNumber(folders.c_str()),
                  folderOptions == kSourceEnabled ? 0u : kSourceEnabled | kSourceOwnFile);
        EXPECT_EQ(RegGetNumber(book.c_str()), uint32_t{kSourceOwnFile});
        EXPECT_EQ(RegGetNumber(kSettingOptions), uint32_t{kOptionUpdateAtStart});
        EXPECT_EQ(RegGetNumber(SourceSetting(kVCardSourceId, "Options").c_str()),
                  uint32_t{kSourceEnabled});
        std::string path;
        RegGetString(SourceSetting(kPersonalFoldersSettingsId, "Source").c_str(), path);
        EXPECT_EQ(path, "/a.pst");
        EXPECT_EQ(RegGetNumber(kSettingLibVersion), 5u);
    }
    const std::string log = LogText();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("contacts: switching off the stored source that reads a mail program's "
                    "automation interface"),
              1u)
        << log;
    EXPECT_EQ(count("contacts: switching off the stored system address book source"), 2u) << log;
}

// The loop with a clock that moves one second per sleep.
struct FakeTime {
    int64_t now = 1700000000;
    int64_t stopAt = 0;
    std::vector<int64_t> rebuilds;
    UpdateHooks Hooks() {
        UpdateHooks h;
        h.now = [this] { return now; };
        h.sleep = [this](unsigned s) {
            now += s;
            return now < stopAt;
        };
        h.rebuild = [this] {
            rebuilds.push_back(now);
            RegSetNumber(true, kSettingLastUpdate, static_cast<uint32_t>(now));
        };
        return h;
    }
};

class UpdateLoop : public kd::test::SandboxTest {};

TEST_F(UpdateLoop, FirstRunOnlyNotesTheStart) {
    MigrateContactsSettings();
    FakeTime t;
    t.stopAt = t.now + 3 * 3600;
    RunUpdateLoop(t.Hooks());
    EXPECT_TRUE(t.rebuilds.empty());
    EXPECT_EQ(RegGetNumber(kSettingLastUpdate), 1700000000u);
}

TEST_F(UpdateLoop, PeriodicRebuildsAtMostOncePerPeriodTestedEveryMinute) {
    MigrateContactsSettings();
    RegSetNumber(true, kSettingOptions, kOptionUpdatePeriodically | kOptionUpdateAtStart);
    FakeTime t;
    int64_t start = t.now;
    t.stopAt = start + 3 * 3600 + 30;
    RunUpdateLoop(t.Hooks());
    // At the start, then on the first test after the hour has passed: 3660 s and 7320 s later.
    ASSERT_EQ(t.rebuilds.size(), 3u);
    EXPECT_EQ(t.rebuilds[0], start);
    for (size_t i = 1; i < t.rebuilds.size(); ++i) {
        EXPECT_GT(t.rebuilds[i] - t.rebuilds[i - 1], 3600);
        EXPECT_LE(t.rebuilds[i] - t.rebuilds[i - 1], 3600 + 60);
    }
}

TEST_F(UpdateLoop, SettingsChangesTakeEffectWithinAMinute) {
    MigrateContactsSettings();
    FakeTime t;
    int64_t start = t.now;
    t.stopAt = start + 2 * 3600;
    auto hooks = t.Hooks();
    auto sleep = hooks.sleep;
    hooks.sleep = [&](unsigned s) {
        // The user turns periodic updates on after 90 minutes.
        if (t.now == start + 5400) RegSetNumber(true, kSettingOptions, kOptionUpdatePeriodically);
        return sleep(s);
    };
    RunUpdateLoop(hooks);
    ASSERT_EQ(t.rebuilds.size(), 1u);
    EXPECT_LE(t.rebuilds[0] - (start + 5400), 60);
}

}  // namespace
}  // namespace kd::contacts
