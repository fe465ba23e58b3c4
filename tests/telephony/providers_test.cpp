// Provider registration: the list in the machine hive, permanent identifiers, and the provider's
// own install and remove entry points, with the real callback.tsp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/cpp/settings.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "platform/telephony/providers.h"
#include "tests/telephony/provider_fixture.h"

namespace kd::test {
namespace {

using kd::tel::lineAddProvider;
using kd::tel::lineRemoveProvider;
using kd::tel::ListProviders;

// Converts the unsigned LINEERR constants to LONG, the type that the registration calls return, so
// EXPECT_EQ compares values of the same type.
constexpr LONG Code(uint32_t c) {
    return static_cast<LONG>(c);
}

class ProvidersTest : public SandboxTest {
  protected:
    // Only copies the provider file into place; the registration calls in each test load it
    // themselves.
    void SetUp() override {
        UseProcessObjectPrefix();
        InstallProviderFile(sandbox);
    }
};

TEST_F(ProvidersTest, AddGivesPermanentIdentifiersAndRunsTheProvidersInstall) {
    DWORD id = 0;
    ASSERT_EQ(lineAddProvider("callback.tsp", 0, &id), 0);
    // In a fresh sandbox, the first identifier handed out is 1.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(RegGetNumber("TSPID"), 1u);  // written by the provider itself
    auto list = ListProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(list[0].fileName, "callback.tsp");
    DWORD again = 0;
    // Registering the same file a second time is refused, and `again` is left at 0.
    EXPECT_EQ(lineAddProvider("callback.tsp", 0, &again), Code(LINEERR_NOMULTIPLEINSTANCE));
    EXPECT_EQ(again, 0u);

    ASSERT_EQ(lineRemoveProvider(id, 0), 0);
    EXPECT_EQ(RegGetNumber("TSPID"), 0u);
    EXPECT_TRUE(ListProviders().empty());
    // Removing an identifier that is already gone is an invalid parameter.
    EXPECT_EQ(lineRemoveProvider(id, 0), Code(LINEERR_INVALPARAM));

    // An identifier is never given twice.
    ASSERT_EQ(lineAddProvider("callback.tsp", 0, &id), 0);
    // Identifier 1 is not reused after its removal, so the next one is 2.
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(RegGetNumber("TSPID"), 2u);
}

TEST_F(ProvidersTest, RefusedRegistrations) {
    WriteFile(kd::tel::ProviderPath("notaprovider.tsp"), "plain text");
    DWORD id = 7;
    struct Row {
        const char* name;
        LONG code;
    };
    // The rows cover a relative path out of the folder, an empty name, a name with a newline, a
    // file that does not exist, and a file that exists but is not a provider.
    const Row rows[] = {
        {"../callback.tsp", Code(LINEERR_INVALPARAM)}, {"", Code(LINEERR_INVALPARAM)},
        {"call\nback.tsp", Code(LINEERR_INVALPARAM)},  {"missing.tsp", Code(LINEERR_NODRIVER)},
        {"notaprovider.tsp", Code(LINEERR_NODRIVER)},
    };
    for (const Row& r : rows) EXPECT_EQ(lineAddProvider(r.name, 0, &id), r.code) << r.name;
    EXPECT_EQ(lineAddProvider(nullptr, 0, &id), Code(LINEERR_INVALPOINTER));
    EXPECT_EQ(lineAddProvider("callback.tsp", 0, nullptr), Code(LINEERR_INVALPOINTER));
    // Every refusal leaves the output identifier untouched at 7.
    EXPECT_EQ(id, 7u);
    EXPECT_TRUE(ListProviders().empty());
    EXPECT_EQ(RegGetNumber("TSPID"), 0u);
}

TEST_F(ProvidersTest, ListSkipsEntriesThatAreNotPlainNames) {
    using kd::reg::Root;
    const std::string key = kd::tel::kProvidersKey;
    // This sets up three entries: key 3 holds an absolute path, key "x" is not a number, and key 5
    // holds a plain name. Only the entry under key 5 is listed.
    ASSERT_TRUE(kd::reg::SetValue(Root::LocalMachine, key + "\\3",
                                  kd::reg::StringValue("ProviderFileName", "/tmp/evil.so")));
    ASSERT_TRUE(kd::reg::SetValue(Root::LocalMachine, key + "\\x",
                                  kd::reg::StringValue("ProviderFileName", "callback.tsp")));
    ASSERT_TRUE(kd::reg::SetValue(Root::LocalMachine, key + "\\5",
                                  kd::reg::StringValue("ProviderFileName", "callback.tsp")));
    auto list = ListProviders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 5u);
    // Registered under another identifier already; once that is gone, the next identifier stays
    // above every one in use (3, even though its entry is never loaded).
    DWORD id = 0;
    // The file is refused here because key 5 already registers it.
    ASSERT_EQ(lineAddProvider("callback.tsp", 0, &id), Code(LINEERR_NOMULTIPLEINSTANCE));
    ASSERT_TRUE(kd::reg::DeleteTree(Root::LocalMachine, key + "\\5"));
    ASSERT_EQ(lineAddProvider("callback.tsp", 0, &id), 0);
    // The new identifier is 4, one above 3, the highest key still present.
    EXPECT_EQ(id, 4u);
}

TEST_F(ProvidersTest, AnUnwritableMachineHiveFailsTheRegistration) {
    // The test is skipped as root, because a read-only mode does not stop root from writing.
    if (geteuid() == 0) GTEST_SKIP() << "root writes any folder";
    const std::string etc = kd::sys::MachinePath("/etc/KELDORA");
    ASSERT_TRUE(kd::sys::MakeDirs(etc));
    ASSERT_EQ(chmod(etc.c_str(), 0500), 0);
    DWORD id = 0;
    EXPECT_EQ(lineAddProvider("callback.tsp", 0, &id), Code(LINEERR_OPERATIONFAILED));
    chmod(etc.c_str(), 0700);
    EXPECT_TRUE(ListProviders().empty());
}

}  // namespace
}  // namespace kd::test
