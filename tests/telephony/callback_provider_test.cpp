// callback.tsp through the service's loader: the checks and codes of every entry point, the
// structures it fills, and its calls against the real shared block, with the client's own slot
// writer standing in for the client's pick-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/text/utf.h"
#include "common/bridge/bridge_block.h"
#include "common/cpp/settings.h"
#include "common/fax/fax_states.h"
#include "platform/ipc/ipc.h"
#include "platform/telephony/var_text.h"
#include "tests/telephony/provider_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

constexpr LONG Code(uint32_t c) {
    return static_cast<LONG>(c);
}

// Reads size bytes at offset as UTF-16 units (an odd last byte is dropped), requires the last unit
// to be the terminator, strips it and returns UTF-8; a size of 0 or 1 is a test failure and gives
// an empty string.
std::string TextAt(const void* base, DWORD offset, DWORD size) {
    std::u16string s(size / 2, u'\0');
    std::memcpy(s.data(), static_cast<const uint8_t*>(base) + offset, s.size() * 2);
    EXPECT_TRUE(!s.empty() && s.back() == 0) << "text without its terminator";
    if (!s.empty()) s.pop_back();
    return kd::text::Utf16ToUtf8(s);
}

// ---- Versions -----------------------------------------------------------------------------------

TEST_F(ProviderTest, VersionNegotiationAcceptsOnlyRangesHolding2_2) {
    // One range per row, [low, high]; only ranges that contain TAPI_VERSION2_2 are accepted, so a
    // reversed range such as 3.0 to 1.0 is refused even though it spans 2.2 numerically.
    struct Row {
        DWORD low, high;
        bool ok;
    };
    const Row rows[] = {
        {0x00010004, 0x00020001, false}, {0x00020000, 0x00030000, true},
        {0x00020002, 0x00020002, true},  {0x00020003, 0x00030000, false},
        {0x00030000, 0x00010000, false}, {0x00010003, 0x00020002, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.low << "-" << r.high);
        // Reset before each call, so a refused negotiation is shown to write 0 or leave the 0 in
        // place, and a stale 2.2 from the row before cannot pass.
        DWORD v = 0;
        EXPECT_EQ(tspi().lineNegotiateTSPIVersion(12345, r.low, r.high, &v),
                  r.ok ? 0 : Code(LINEERR_INCOMPATIBLEAPIVERSION));
        EXPECT_EQ(v, r.ok ? TAPI_VERSION2_2 : 0u);
        v = 0;
        // The phone side takes the same ranges and must give the same verdict, reporting with the
        // phone family's error code instead of the line one.
        EXPECT_EQ(tspi().phoneNegotiateTSPIVersion(0, r.low, r.high, &v),
                  r.ok ? 0 : Code(PHONEERR_INCOMPATIBLEAPIVERSION));
        EXPECT_EQ(v, r.ok ? TAPI_VERSION2_2 : 0u);
    }
}

// ---- Line capabilities --------------------------------------------------------------------------

constexpr DWORD kFixed = sizeof(LINEDEVCAPS);
// Each string length counts its characters plus the terminator, times two bytes per UTF-16 unit:
// (28 + 1) * 2 = 58; with 16 and 46 below, kAllStrings is 120.
constexpr DWORD kInfoBytes = (28 + 1) * 2;   // "HALVORIN TAPI-Dienstanbieter"
constexpr DWORD kSwitchBytes = (7 + 1) * 2;  // "KELDORA"
constexpr DWORD kNameBytes = (22 + 1) * 2;   // "HALVORIN TAPI-Callback"
constexpr DWORD kAllStrings = kInfoBytes + kSwitchBytes + kNameBytes;

// Leaves 64 bytes of 0xAB past the declared total so any write past dwTotalSize or past dwUsedSize
// shows up; the header starts as a caller would fill it, with needed and used equal to the fixed
// part.
std::vector<uint8_t> Caps(DWORD total) {
    std::vector<uint8_t> buf(total + 64, 0xAB);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    caps->dwTotalSize = total;
    caps->dwNeededSize = kFixed;
    caps->dwUsedSize = kFixed;
    return buf;
}

TEST_F(ProviderTest, DevCapsChecksVersionAndDevice) {
    // With InitAndOpen(5) the provider's only line is device 5: devices 0 and 6 and address device
    // 4 are refused below.
    InitAndOpen(5);
    auto buf = Caps(1024);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    // The version is checked with a valid device, so this row isolates the version check.
    EXPECT_EQ(tspi().lineGetDevCaps(5, 0x00020001, 0, caps), Code(LINEERR_INCOMPATIBLEAPIVERSION));
    EXPECT_EQ(tspi().lineGetDevCaps(0, TAPI_VERSION2_2, 0, caps), Code(LINEERR_RESOURCEUNAVAIL));
    EXPECT_EQ(tspi().lineGetDevCaps(6, TAPI_VERSION2_2, 0, caps), Code(LINEERR_RESOURCEUNAVAIL));
    EXPECT_EQ(tspi().lineGetAddressCaps(5, 0, 0x00020000, 0, nullptr),
              Code(LINEERR_INCOMPATIBLEAPIVERSION));
    EXPECT_EQ(tspi().lineGetAddressCaps(4, 0, TAPI_VERSION2_2, 0, nullptr),
              Code(LINEERR_RESOURCEUNAVAIL));
    // Address capabilities succeed on the right device and version even without a structure to
    // fill.
    EXPECT_EQ(tspi().lineGetAddressCaps(5, 0, TAPI_VERSION2_2, 0, nullptr), 0);
    EXPECT_EQ(tspi().lineGetDevCaps(5, TAPI_VERSION2_2, 0, caps), 0);
}

TEST_F(ProviderTest, DevCapsSizesTheStringsToTheStructure) {
    struct Row {
        DWORD total;
        bool info, sw, name;
    };
    // The strings are placed in order (provider info, switch info, line name), and each goes in
    // only if it fits whole in the room that is left: with 58 + 16 + 1 spare bytes the 46-byte
    // name is left out, and the one extra byte is not used.
    const Row rows[] = {
        {kFixed, false, false, false},              // no room: sizes only
        {kFixed + kInfoBytes, true, false, false},  // the first string only
        {kFixed + kInfoBytes + kSwitchBytes + 1, true, true, false},
        {kFixed + kAllStrings, true, true, true},  // exactly
        {4096, true, true, true},
    };
    InitAndOpen();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.total);
        auto buf = Caps(r.total);
        auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
        ASSERT_EQ(tspi().lineGetDevCaps(0, TAPI_VERSION2_2, 0, caps), 0);
        // The needed size always reports the full 120 bytes of strings, whatever the room, so a
        // caller can retry with a large enough structure.
        EXPECT_EQ(caps->dwNeededSize, kFixed + kAllStrings);
        DWORD used = kFixed + (r.info ? kInfoBytes : 0) + (r.sw ? kSwitchBytes : 0) +
                     (r.name ? kNameBytes : 0);
        EXPECT_EQ(caps->dwUsedSize, used);
        EXPECT_EQ(caps->dwProviderInfoSize, r.info ? kInfoBytes : 0);
        EXPECT_EQ(caps->dwSwitchInfoSize, r.sw ? kSwitchBytes : 0);
        EXPECT_EQ(caps->dwLineNameSize, r.name ? kNameBytes : 0);
        // A string that did not fit has its offset as well as its size set to 0, not just its
        // size.
        if (r.info)
            EXPECT_EQ(TextAt(caps, caps->dwProviderInfoOffset, kInfoBytes),
                      "HALVORIN TAPI-Dienstanbieter");
        else
            EXPECT_EQ(caps->dwProviderInfoOffset, 0u);
        if (r.sw)
            EXPECT_EQ(TextAt(caps, caps->dwSwitchInfoOffset, kSwitchBytes), "KELDORA");
        else
            EXPECT_EQ(caps->dwSwitchInfoOffset, 0u);
        if (r.name)
            EXPECT_EQ(TextAt(caps, caps->dwLineNameOffset, kNameBytes), "HALVORIN TAPI-Callback");
        else
            EXPECT_EQ(caps->dwLineNameOffset, 0u);
        // Nothing beyond the used part, let alone beyond the structure.
        for (size_t i = used; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
    }
}

TEST_F(ProviderTest, DevCapsFixedFields) {
    InitAndOpen();
    auto buf = Caps(1024);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    ASSERT_EQ(tspi().lineGetDevCaps(0, TAPI_VERSION2_2, 0, caps), 0);
    // The remaining fields describe one voice line with one address, a 64000 rate and make-call as
    // its only feature.
    EXPECT_EQ(caps->dwPermanentLineID, 0x10000001u);
    EXPECT_EQ(caps->dwStringFormat, STRINGFORMAT_UNICODE);
    EXPECT_EQ(caps->dwAddressModes, LINEADDRESSMODE_DIALABLEADDR);
    EXPECT_EQ(caps->dwNumAddresses, 1u);
    EXPECT_EQ(caps->dwBearerModes, LINEBEARERMODE_VOICE);
    EXPECT_EQ(caps->dwMaxRate, 64000u);
    EXPECT_EQ(caps->dwMediaModes, LINEMEDIAMODE_INTERACTIVEVOICE);
    EXPECT_EQ(caps->dwDevCapFlags, LINEDEVCAPFLAGS_CLOSEDROP);
    EXPECT_EQ(caps->dwMaxNumActiveCalls, 1u);
    EXPECT_EQ(caps->dwAnswerMode, LINEANSWERMODE_DROP);
    EXPECT_EQ(caps->dwLineFeatures, LINEFEATURE_MAKECALL);
    // Compared byte for byte through offsetof, so the check does not depend on how the GUID type
    // splits its fields.
    const uint8_t guid[16] = {0x59, 0x97, 0x25, 0xFF, 0x8A, 0x5A, 0x4B, 0x44,
                              0x95, 0x91, 0xD9, 0x0C, 0xF1, 0x44, 0x21, 0xC5};
    EXPECT_EQ(std::memcmp(buf.data() + offsetof(LINEDEVCAPS, PermanentLineGuid), guid, 16), 0);
    // The rest of the fixed part from the tone modes on is zero (it was filled with 0xAB).
    EXPECT_EQ(caps->dwGenerateToneModes, 0u);
    // These fields are never set by the provider, so reading 0 instead of 0xAB shows that it
    // clears the whole fixed part before filling it.
    EXPECT_EQ(caps->MinDialParams.dwDialPause, 0u);
    EXPECT_EQ(caps->DefaultDialParams.dwWaitForDialtone, 0u);
    EXPECT_EQ(caps->dwRingModes, 0u);
    EXPECT_EQ(caps->dwDeviceClassesOffset, 0u);
}

TEST_F(ProviderTest, DevCapsSmallerThanItsFixedPartIsRefusedUntouched) {
    InitAndOpen();
    // 100 bytes is smaller than the fixed part of LINEDEVCAPS, so the structure is refused
    // outright.
    auto buf = Caps(100);
    auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
    EXPECT_EQ(tspi().lineGetDevCaps(0, TAPI_VERSION2_2, 0, caps), Code(LINEERR_STRUCTURETOOSMALL));
    EXPECT_EQ(caps->dwNeededSize, kFixed);
    // Bytes from 12 on, everything after dwTotalSize, dwNeededSize and dwUsedSize, must still be
    // 0xAB: only the needed size is written on refusal.
    for (size_t i = 12; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB) << "byte " << i;
}

// The service reads a line's name from any provider's capabilities by the provider's numbers:
// only inside the used part, and always as one line of valid UTF-8.
TEST(LineNameOfCapabilities, OnlyInsideTheUsedPartAndAsOneLine) {
    // The first 8 bytes of each buffer are zero, so the offset 8 used by most rows points at the
    // start of bytes; used is the caller's dwUsedSize bound.
    struct Row {
        std::string bytes;  // from offset 8 on
        DWORD used, offset, size, format;
        std::string name;
    };
    const std::string ab16("A\0b\0\0\0", 6);
    // Rows by case: a string ending one byte past used gives nothing; an offset that wraps around
    // 32 bits back to 8 gives nothing; an odd size drops the half unit; invalid units and invalid
    // UTF-8 come out as the replacement character; ASCII stops at the first NUL; control
    // characters and DEL become spaces.
    const Row rows[] = {
        {ab16, 14, 8, 6, STRINGFORMAT_UNICODE, "Ab"},
        {ab16, 13, 8, 6, STRINGFORMAT_UNICODE, ""},             // ends past the used part
        {ab16, 14, 0xFFFFFFF8u, 16, STRINGFORMAT_UNICODE, ""},  // wraps around
        {ab16, 14, 8, 3, STRINGFORMAT_UNICODE, "A"},            // half a unit is left out
        {std::string("A\0\x00\xD8", 4), 12, 8, 4, STRINGFORMAT_UNICODE, "A\xEF\xBF\xBD"},
        {"Leitung 1", 17, 8, 9, STRINGFORMAT_ASCII, "Leitung 1"},
        {std::string("Lei\0tung", 8), 16, 8, 8, STRINGFORMAT_ASCII, "Lei"},
        {"L\ne\ti\x7F", 14, 8, 6, STRINGFORMAT_ASCII, "L e i "},
        {std::string("L\0\n\0", 4), 12, 8, 4, STRINGFORMAT_UNICODE, "L "},
        {"\xC3(", 10, 8, 2, STRINGFORMAT_ASCII, "\xEF\xBF\xBD("},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> buf(8, 0);
        buf.insert(buf.end(), r.bytes.begin(), r.bytes.end());
        // Grows the buffer to at least used bytes so the function may read anywhere below used; it
        // never shrinks the row's own bytes.
        buf.resize(std::max<size_t>(buf.size(), r.used));
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kd::tel::VariableText(buf.data(), r.used, r.offset, r.size, r.format), r.name);
    }
}

// ---- Line identifier ----------------------------------------------------------------------------

TEST_F(ProviderTest, GetIdBySelectorAndVarstringSize) {
    InitAndOpen();
    struct Row {
        HDRVLINE line;
        DWORD select;
        DWORD total;  // 0: no structure
        LONG code;
        bool written;  // the name is in the structure
    };
    // The name is written only when total holds the header plus all 46 name bytes; one byte less
    // gives success with sizes only; 8 bytes, less than the three-DWORD header, is refused; the
    // address, call and device-ID selectors succeed without writing; an unknown selector,
    // including 0, is refused.
    const Row rows[] = {
        {0, LINECALLSELECT_LINE, 200, 0, true},
        {0, LINECALLSELECT_LINE, sizeof(VARSTRING) + kNameBytes, 0, true},
        {0, LINECALLSELECT_LINE, sizeof(VARSTRING) + kNameBytes - 1, 0, false},
        {0, LINECALLSELECT_LINE, sizeof(VARSTRING), 0, false},
        {0, LINECALLSELECT_LINE, 0, 0, false},
        {1, LINECALLSELECT_LINE, 200, Code(LINEERR_RESOURCEUNAVAIL), false},
        {0, LINECALLSELECT_LINE, 8, Code(LINEERR_STRUCTURETOOSMALL), false},
        {0, LINECALLSELECT_ADDRESS, 200, 0, false},
        {0, LINECALLSELECT_CALL, 200, 0, false},
        {0, LINECALLSELECT_DEVICEID, 200, 0, false},
        {0, 0x10, 200, Code(LINEERR_OPERATIONUNAVAIL), false},
        {0, 0, 200, Code(LINEERR_OPERATIONUNAVAIL), false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "select " << r.select << " total " << r.total << " line " << r.line);
        std::vector<uint8_t> buf(256, 0xCD);
        auto* v = reinterpret_cast<VARSTRING*>(buf.data());
        v->dwTotalSize = r.total;
        v->dwNeededSize = sizeof(VARSTRING);
        v->dwUsedSize = sizeof(VARSTRING);
        // A total of 0 stands for passing no structure at all, which succeeds without writing
        // anything.
        EXPECT_EQ(tspi().lineGetID(r.line, 0, 0, r.select, r.total ? v : nullptr, u"tapi/line", 0),
                  r.code);
        if (r.written) {
            EXPECT_EQ(v->dwStringFormat, STRINGFORMAT_UNICODE);
            EXPECT_EQ(v->dwStringOffset, sizeof(VARSTRING));
            EXPECT_EQ(v->dwStringSize, kNameBytes);
            EXPECT_EQ(v->dwUsedSize, sizeof(VARSTRING) + kNameBytes);
            EXPECT_EQ(TextAt(v, v->dwStringOffset, v->dwStringSize), "HALVORIN TAPI-Callback");
        } else if (r.code == 0 && r.select == LINECALLSELECT_LINE && r.total >= sizeof(VARSTRING)) {
            EXPECT_EQ(v->dwNeededSize, sizeof(VARSTRING) + kNameBytes);
            EXPECT_EQ(v->dwUsedSize, sizeof(VARSTRING));
            EXPECT_EQ(v->dwStringSize, 0u);
            EXPECT_EQ(v->dwStringOffset, 0u);
        } else {
            // Covers errors, the other selectors and the missing structure: dwNeededSize keeps the
            // value the test put there.
            EXPECT_EQ(v->dwNeededSize, sizeof(VARSTRING));  // untouched
        }
        // The byte just past where a full name would end stays 0xCD in every row, even with total
        // 200, so nothing is written beyond the string and its terminator.
        EXPECT_EQ(buf[sizeof(VARSTRING) + kNameBytes], 0xCD);
    }
}

// ---- Handles and the plain entry points ---------------------------------------------------------

TEST_F(ProviderTest, HandleChecksAndPlainEntryPoints) {
    InitAndOpen();
    DWORD n = 0;
    LINECALLINFO info{};
    info.dwTotalSize = sizeof info;
    HDRVCALL hdCall = 0;
    HDRVLINE hdLine = 0;
    struct Row {
        const char* name;
        std::function<LONG()> call;
        LONG code;
    };
    // Handle 1 is never valid for a line, and a call handle other than 0 is never valid for a
    // call, so these rows show that each entry point checks its handle before doing anything else.
    const std::vector<Row> rows = {
        {"GetNumAddressIDs line 1", [&] { return tspi().lineGetNumAddressIDs(1, &n); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"SetStatusMessages line 1", [&] { return tspi().lineSetStatusMessages(1, 1, 1); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"SetDefaultMediaDetection line 1",
         [&] { return tspi().lineSetDefaultMediaDetection(1, 4); }, Code(LINEERR_RESOURCEUNAVAIL)},
        {"Close line 1", [&] { return tspi().lineClose(1); }, Code(LINEERR_RESOURCEUNAVAIL)},
        {"MakeCall line 1",
         [&] { return tspi().lineMakeCall(1, 1, 1, &hdCall, u"123", 0, nullptr); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"Dial call 1", [&] { return tspi().lineDial(1, 1, u"123", 0); },
         Code(LINEERR_INVALCALLHANDLE)},
        {"Dial without a call", [&] { return tspi().lineDial(1, 0, u"123", 0); },
         Code(LINEERR_INVALCALLHANDLE)},
        {"Drop call 0x10000", [&] { return tspi().lineDrop(1, 0x10000, nullptr, 0); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"GetCallInfo call 1", [&] { return tspi().lineGetCallInfo(1, &info); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"Open version 2.1",
         [&] { return tspi().lineOpen(0, 1, &hdLine, 0x00020001, RecordEvent); },
         Code(LINEERR_INCOMPATIBLEAPIVERSION)},
        {"Open device 1",
         [&] { return tspi().lineOpen(1, 1, &hdLine, TAPI_VERSION2_2, RecordEvent); },
         Code(LINEERR_RESOURCEUNAVAIL)},
        {"GetNumAddressIDs", [&] { return tspi().lineGetNumAddressIDs(0, &n); }, 0},
        {"SetStatusMessages", [&] { return tspi().lineSetStatusMessages(0, 3, 3); }, 0},
        {"SetDefaultMediaDetection", [&] { return tspi().lineSetDefaultMediaDetection(0, 4); }, 0},
        {"Answer", [&] { return tspi().lineAnswer(77, 0, nullptr, 0); }, 77},
        {"GetAddressID", [&] { return tspi().lineGetAddressID(0, &n, 1, u"1", 4); }, 0},
        {"GetAddressStatus", [&] { return tspi().lineGetAddressStatus(0, 0, nullptr); }, 0},
        {"GetCallStatus", [&] { return tspi().lineGetCallStatus(0, nullptr); }, 0},
        {"GetDevConfig", [&] { return tspi().lineGetDevConfig(0, nullptr, u"tapi/line"); }, 0},
        {"GetIcon", [&] { return tspi().lineGetIcon(0, u"tapi/line", nullptr); }, 0},
        {"GetLineDevStatus", [&] { return tspi().lineGetLineDevStatus(0, nullptr); }, 0},
        {"SetAppSpecific", [&] { return tspi().lineSetAppSpecific(0, 5); }, 0},
        {"SetDevConfig", [&] { return tspi().lineSetDevConfig(0, nullptr, 0, u"tapi/line"); }, 0},
        {"CreateLineDevice", [&] { return tspi().providerCreateLineDevice(1, 2); }, 0},
        {"GenericDialogData", [&] { return tspi().providerGenericDialogData(1, 2, nullptr, 0); },
         0},
        {"ConfigDialogEdit",
         [&] { return tspi().uiLineConfigDialogEdit(nullptr, 0, 0, u"x", nullptr, 0, nullptr); },
         0},
    };
    for (const Row& r : rows) EXPECT_EQ(r.call(), r.code) << r.name;
    // Set by the one successful GetNumAddressIDs row: the line reports exactly one address.
    EXPECT_EQ(n, 1u);
    // None of them made a call or an event.
    EXPECT_EQ(BusySlots(), 0);
    EXPECT_TRUE(Recorder::Get().Events().empty());
}

TEST_F(ProviderTest, UiIdentifyNamesTheProviderFile) {
    char16_t name[260];
    // Filled with 'x' first, so the text can only end where the provider writes a terminator.
    std::fill(std::begin(name), std::end(name), u'x');
    ASSERT_EQ(tspi().providerUIIdentify(name), 0);
    EXPECT_EQ(kd::text::Utf16ToUtf8(name), lib->path());
}

TEST_F(ProviderTest, InstallAndRemoveKeepTheIdentifierInTheMachineScope) {
    // The identifier given at install is stored under the machine root and cleared to 0 at remove.
    ASSERT_EQ(tspi().uiProviderInstall(nullptr, 0, 42), 0);
    kd::reg::Value v;
    ASSERT_TRUE(kd::reg::GetValue(kd::reg::Root::LocalMachine, kProductKey, "TSPID", v));
    EXPECT_EQ(RegGetNumber("TSPID"), 42u);
    ASSERT_EQ(tspi().uiProviderRemove(nullptr, 0, 42), 0);
    EXPECT_EQ(RegGetNumber("TSPID"), 0u);
}

TEST_F(ProviderTest, ConfigurationOpensTheClientsSettings) {
    std::mutex m;
    std::vector<std::string> got;
    // Stands in for the client: the handler runs on the server's thread, hence the mutex around
    // got.
    auto server =
        kd::ipc::Server::Start(kd::ipc::kClientWindowClass, [&](const kd::ipc::Message& msg) {
            std::lock_guard<std::mutex> g(m);
            if (msg.kind == kd::ipc::MessageKind::Registered) got.push_back(msg.payload);
            return 0u;
        });
    ASSERT_TRUE(server);
    EXPECT_EQ(tspi().uiProviderConfig(nullptr, 0, 1), 0);
    EXPECT_EQ(tspi().uiLineConfigDialog(nullptr, 0, 0, u"tapi/line"), 0);
    // Delivery is asynchronous, so the test polls for up to 5 seconds until both registered
    // messages arrive.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> g(m);
            return got.size() == 2;
        },
        5s));
    // Both the provider and the line configuration entry points send the same message to open the
    // client's settings.
    EXPECT_EQ(got[0], "WM_OPEN_SPCFG");
    EXPECT_EQ(got[1], "WM_OPEN_SPCFG");
    // Without a client the broadcast goes nowhere and the entry point still succeeds.
    server.reset();
    EXPECT_EQ(tspi().uiProviderConfig(nullptr, 0, 1), 0);
}

// ---- Calls --------------------------------------------------------------------------------------

class CallTest : public ProviderTest {
  protected:
    void SetUp() override {
        ProviderTest::SetUp();
        // Without this return a failed base setup would go on to open a line against a fixture
        // that is not ready.
        if (HasFatalFailure()) return;
        InitAndOpen();
    }
    // Starts a make call on its own thread (it returns once the request is picked up).
    std::future<LONG> MakeCallAsync(HTAPICALL htCall, const char16_t* dest,
                                    const LINECALLPARAMS* params = nullptr) {
        // lineMakeCall only returns once the request is picked up, so it runs on its own thread
        // while the test thread plays the client; everything the lambda needs is captured by
        // value, so the future stays valid after the caller returns.
        return std::async(std::launch::async, [=, this] {
            // Preset to 77 so the check below shows that the provider writes 0 into the call
            // handle; the request ID is 10 plus htCall and the country code is 49.
            HDRVCALL hd = 77;
            LONG r = tspi().lineMakeCall(10 + htCall, 0, htCall, &hd, dest, 49, params);
            EXPECT_EQ(hd, 0u);
            return r;
        });
    }
    // A call picked up and DIALING; its slot.
    int Place(HTAPICALL htCall, const char16_t* dest = u"0409999") {
        // The order matters: the call must be waiting before PickUp can find its request, and the
        // DIALING event is awaited so later checks see the call fully placed.
        auto made = MakeCallAsync(htCall, dest);
        int slot = PickUp();
        EXPECT_GE(slot, 0);
        EXPECT_EQ(made.get(), 0);
        EXPECT_TRUE(Recorder::Get().WaitState(htCall, LINECALLSTATE_DIALING, 5s));
        return slot;
    }
    // The slot's destination field is read as a NUL-terminated narrow string.
    std::string SlotTo(int slot) { return std::string(block[slot].to); }
};

TEST_F(CallTest, MakeCallWithoutDestinationThenDialPlacesExactlyOneRequest) {
    HDRVCALL hd = 5;
    // Without a destination, make-call succeeds at once and places no request, so no slot is taken
    // yet.
    ASSERT_EQ(tspi().lineMakeCall(1, 0, 0x51, &hd, nullptr, 0, nullptr), 0);
    EXPECT_EQ(hd, 0u);
    EXPECT_EQ(BusySlots(), 0);
    auto dialed =
        std::async(std::launch::async, [&] { return tspi().lineDial(2, 0, u"0409999", 0); });
    int slot = PickUp();
    ASSERT_GE(slot, 0);
    EXPECT_EQ(dialed.get(), 0);
    EXPECT_EQ(BusySlots(), 1);
    EXPECT_EQ(SlotTo(slot), "0409999");
    EXPECT_EQ(std::string(block[slot].from), "");
    // The kind of an ordinary callback request is 2, and the caller's number is left empty.
    EXPECT_EQ(block[slot].kind, 2u);
    // The call has its request: another dial would place a second callback.
    EXPECT_EQ(tspi().lineDial(3, 0, u"0409999", 0), Code(LINEERR_INVALCALLSTATE));
    EXPECT_EQ(BusySlots(), 1);
    Finish(slot, FS_COMPLETED, 2);
    ASSERT_TRUE(Recorder::Get().WaitState(0x51, LINECALLSTATE_DISCONNECTED, 5s));
    // The final state is reported before the slot is freed, so the slot has to be polled for
    // separately.
    EXPECT_TRUE(WaitFor([&] { return BusySlots() == 0; }, 5s));
    const auto states = Recorder::Get().States(0x51);
    const std::vector<std::pair<DWORD, DWORD>> want = {
        {LINECALLSTATE_DIALING, 0}, {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_PICKUP}};
    EXPECT_EQ(states, want);
    // Every event carries the line handle the fixture gave at open and interactive voice as its
    // media mode.
    for (const auto& e : Recorder::Get().Events()) {
        EXPECT_EQ(e.htLine, 0x1234u);
        EXPECT_EQ(e.p3, LINEMEDIAMODE_INTERACTIVEVOICE);
    }
    // Both make-call and dial returned 0 themselves, so neither reports a later completion.
    EXPECT_TRUE(Recorder::Get().Completions().empty());
}

TEST_F(CallTest, DestinationIsNarrowedToEightBits) {
    struct Row {
        const char16_t* dest;
        const char* to;
    };
    // Each UTF-16 unit becomes one byte: units above U+00FF, each half of a surrogate pair, C0 and
    // C1 controls and DEL each become '?', while printable Latin-1 letters are kept.
    const Row rows[] = {
        {u"+49 (30) 1234-5", "+49 (30) 1234-5"},
        {u"030\u260E12\u00C434", "030?12\u00C434"},  // beyond U+00FF; Ä kept
        {u"12\U0001F4DE3", "12??3"},                 // a pair of surrogates: two units
        {u"12\n34\u008535\u007F", "12?34?35?"},      // controls never reach the slot
    };
    HTAPICALL call = 0x100;
    for (const Row& r : rows) {
        SCOPED_TRACE(kd::text::Utf16ToUtf8(r.dest));
        // A new call handle for each row; each call is finished and awaited before the next Place,
        // because the line takes only one call at a time.
        int slot = Place(++call, r.dest);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(SlotTo(slot), r.to);
        Finish(slot, FS_COMPLETED, 1);
        ASSERT_TRUE(Recorder::Get().WaitState(call, LINECALLSTATE_DISCONNECTED, 5s));
    }
    // Longer than the record: cut to 255 bytes.
    std::u16string longDest(400, u'7');
    int slot = Place(++call, longDest.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(SlotTo(slot), std::string(255, '7'));
}

TEST_F(CallTest, StatusesBecomeCallStates) {
    struct Row {
        uint32_t status;
        DWORD state, detail;
    };
    // Only the ending statuses disconnect the call, and only some of them carry a disconnect mode;
    // fatal, no-dial-tone and unknown values give UNKNOWN; answered, transmitting and receiving
    // give CONNECTED.
    const Row rows[] = {
        {FS_COMPLETED, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_PICKUP},
        {FS_BAD_ADDRESS, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BADADDRESS},
        {FS_LINE_UNAVAILABLE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL},
        {FS_BUSY, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY},
        {FS_NO_ANSWER, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER},
        {FS_DISCONNECTED, LINECALLSTATE_DISCONNECTED, 0},
        {FS_FATAL_ERROR, LINECALLSTATE_UNKNOWN, 0},
        {FS_NO_DIAL_TONE, LINECALLSTATE_UNKNOWN, 0},
        {0x12345678, LINECALLSTATE_UNKNOWN, 0},
        {FS_ANSWERED, LINECALLSTATE_CONNECTED, 0},
        {FS_TRANSMITTING, LINECALLSTATE_CONNECTED, 0},
        {FS_RECEIVING, LINECALLSTATE_CONNECTED, 0},
        {FS_DIALING, LINECALLSTATE_DIALING, 0},
    };
    HTAPICALL call = 0x200;
    for (const Row& r : rows) {
        SCOPED_TRACE(FaxStateName(r.status));
        ++call;
        int slot = Place(call);
        ASSERT_GE(slot, 0);
        Finish(slot, r.status, 1);
        ASSERT_TRUE(WaitFor([&] { return BusySlots() == 0; }, 5s));
        auto states = Recorder::Get().States(call);
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back(), std::make_pair(r.state, r.detail));
        // Ended or not, the next call needs the line: drop this one.
        EXPECT_EQ(tspi().lineDrop(900, 0, nullptr, 0), 900);
    }
}

TEST_F(CallTest, ASecondCallWhileTheLineIsBusyIsInUseAndTakenOnceDisconnected) {
    int slot = Place(1);
    HDRVCALL hd = 0;
    // While a call is dialing, and below while it is connected, a second make-call is refused as
    // in use, not made to wait.
    EXPECT_EQ(tspi().lineMakeCall(20, 0, 2, &hd, u"0301111", 0, nullptr), Code(LINEERR_INUSE));
    Progress(slot, FS_ANSWERED, 1);
    ASSERT_TRUE(Recorder::Get().WaitState(1, LINECALLSTATE_CONNECTED, 5s));
    EXPECT_EQ(tspi().lineMakeCall(21, 0, 2, &hd, u"0301111", 0, nullptr), Code(LINEERR_INUSE));
    Finish(slot, FS_BUSY, 1);
    ASSERT_TRUE(Recorder::Get().WaitState(1, LINECALLSTATE_DISCONNECTED, 5s));
    // The final state is reported first, then the slot is freed.
    EXPECT_TRUE(WaitFor([&] { return BusySlots() == 0; }, 5s));
    // No drop needed after a disconnect.
    int second = Place(2, u"0301111");
    EXPECT_EQ(SlotTo(second), "0301111");
    const std::vector<std::pair<DWORD, DWORD>> want = {
        {LINECALLSTATE_DIALING, 0},
        {LINECALLSTATE_CONNECTED, 0},
        {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY}};
    EXPECT_EQ(Recorder::Get().States(1), want);
}

TEST_F(CallTest, DropReportsIdleCompletesAndLateReportsLeaveTheNewCallAlone) {
    int first = Place(1);
    // A drop answers with its request ID and later completes that request with 0 through the
    // completion callback.
    EXPECT_EQ(tspi().lineDrop(55, 0, nullptr, 0), 55);
    // IDLE must arrive within one second, sooner than the usual five, because the drop itself
    // reports it without waiting for the client.
    ASSERT_TRUE(Recorder::Get().WaitState(1, LINECALLSTATE_IDLE, 1s));
    auto completions = Recorder::Get().Completions();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0], std::make_pair(DRV_REQUESTID{55}, LONG{0}));
    // Dropping leaves the server request running: the slot is still taken.
    EXPECT_EQ(BusySlots(), 1);

    int second = Place(2, u"0302222");
    // The new call gets a slot of its own while the old request is still in the block.
    ASSERT_NE(first, second);
    // The dropped call's request goes on and ends; the new call hears nothing of it.
    Progress(first, FS_ANSWERED, 1);
    Finish(first, FS_BUSY, 2);
    ASSERT_TRUE(WaitFor([&] { return BusySlots() == 1; }, 5s));
    const std::vector<std::pair<DWORD, DWORD>> dialing = {{LINECALLSTATE_DIALING, 0}};
    EXPECT_EQ(Recorder::Get().States(2), dialing);
    const std::vector<std::pair<DWORD, DWORD>> dropped = {{LINECALLSTATE_DIALING, 0},
                                                          {LINECALLSTATE_IDLE, 0}};
    EXPECT_EQ(Recorder::Get().States(1), dropped);
    // And the new call is still the line's call: a third one is refused.
    HDRVCALL hd = 0;
    // After the old request ends, the line still belongs to the new call.
    EXPECT_EQ(tspi().lineMakeCall(30, 0, 3, &hd, u"1", 0, nullptr), Code(LINEERR_INUSE));
    Finish(second, FS_COMPLETED, 1);
    ASSERT_TRUE(Recorder::Get().WaitState(2, LINECALLSTATE_DISCONNECTED, 5s));
}

TEST_F(CallTest, WithoutAClientTheCallFailsAfterThePickUpWaitAndReleasesTheLine) {
    // Shortens how long the provider waits for a pick-up; with 3 polls the refusal still takes at
    // least 250 ms.
    setenv("KELDORA_TEST_TSP_PICKUP_POLLS", "3", 1);
    HDRVCALL hd = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tspi().lineMakeCall(1, 0, 1, &hd, u"0409999", 0, nullptr),
              Code(LINEERR_RESOURCEUNAVAIL));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(BusySlots(), 0);
    EXPECT_TRUE(Recorder::Get().Events().empty());
    // The call record is released: the next call is tried, not refused as INUSE.
    EXPECT_EQ(tspi().lineMakeCall(2, 0, 2, &hd, u"0409999", 0, nullptr),
              Code(LINEERR_RESOURCEUNAVAIL));
    // So is a dial after a make call without destination.
    ASSERT_EQ(tspi().lineMakeCall(3, 0, 3, &hd, nullptr, 0, nullptr), 0);
    // The dial fails the same way and releases the call, so the next dial finds no call and
    // reports an invalid handle.
    EXPECT_EQ(tspi().lineDial(4, 0, u"0409999", 0), Code(LINEERR_RESOURCEUNAVAIL));
    EXPECT_EQ(tspi().lineDial(5, 0, u"0409999", 0), Code(LINEERR_INVALCALLHANDLE));
    EXPECT_EQ(BusySlots(), 0);
}

TEST_F(CallTest, AllSlotsTakenFailsAtOnce) {
    TransferRequest r{};
    r.kind = kKindCallback;
    // Claims every slot directly so the provider can find none free.
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) ASSERT_GE(ClaimBridgeSlot(block, r, 5), 0);
    HDRVCALL hd = 0;
    const auto start = std::chrono::steady_clock::now();
    // With no free slot the provider fails without waiting for a pick-up, well under five seconds,
    // and still releases the line.
    EXPECT_EQ(tspi().lineMakeCall(1, 0, 1, &hd, u"0409999", 0, nullptr),
              Code(LINEERR_RESOURCEUNAVAIL));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(tspi().lineMakeCall(2, 0, 2, &hd, nullptr, 0, nullptr), 0);  // line released
    // Frees the slots claimed above so the block is empty again at the end of the test.
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) FreeBridgeSlot(block[i]);
}

TEST_F(CallTest, CallInfoAndCallParameters) {
    std::vector<uint8_t> params(sizeof(LINECALLPARAMS), 0);
    auto* p = reinterpret_cast<LINECALLPARAMS*>(params.data());
    p->dwTotalSize = sizeof(LINECALLPARAMS);
    p->dwCallParamFlags = 0x24;
    HDRVCALL hd = 0;
    // 41 is the country code, read back as dwCountryCode below.
    ASSERT_EQ(tspi().lineMakeCall(1, 0, 1, &hd, nullptr, 41, p), 0);
    std::vector<uint8_t> buf(sizeof(LINECALLINFO) + 16, 0xEE);
    auto* info = reinterpret_cast<LINECALLINFO*>(buf.data());
    info->dwTotalSize = sizeof(LINECALLINFO);
    ASSERT_EQ(tspi().lineGetCallInfo(0, info), 0);
    EXPECT_EQ(info->dwLineDeviceID, 0u);
    EXPECT_EQ(info->dwAddressID, 0u);
    EXPECT_EQ(info->dwBearerMode, LINEBEARERMODE_VOICE);
    EXPECT_EQ(info->dwRate, 64000u);
    EXPECT_EQ(info->dwMediaMode, LINEMEDIAMODE_INTERACTIVEVOICE);
    EXPECT_EQ(info->dwCallParamFlags, 0x24u);
    EXPECT_EQ(info->DialParams.dwDialSpeed, 0u);
    EXPECT_EQ(info->dwOrigin, LINECALLORIGIN_OUTBOUND);
    EXPECT_EQ(info->dwReason, LINECALLREASON_DIRECT);
    EXPECT_EQ(info->dwCountryCode, 41u);
    // The trunk is reported as 0xFFFFFFFF, and dwCallStates keeps its 0xEE filler, so the provider
    // writes only the fields checked here.
    EXPECT_EQ(info->dwTrunk, 0xFFFFFFFFu);
    EXPECT_EQ(info->dwCallStates, 0xEEEEEEEEu);  // left as it was
    info->dwTotalSize = sizeof(LINECALLINFO) - 4;
    // Four bytes short of LINECALLINFO is refused as too small.
    EXPECT_EQ(tspi().lineGetCallInfo(0, info), Code(LINEERR_STRUCTURETOOSMALL));

    // Parameters of 64 KiB or more are not kept.
    EXPECT_EQ(tspi().lineDrop(2, 0, nullptr, 0), 2);
    // With a declared total of 65536 the parameters are not kept, so the call flags read 0 instead
    // of 0x24.
    p->dwTotalSize = 65536;
    ASSERT_EQ(tspi().lineMakeCall(3, 0, 2, &hd, nullptr, 0, p), 0);
    info->dwTotalSize = sizeof(LINECALLINFO);
    ASSERT_EQ(tspi().lineGetCallInfo(0, info), 0);
    EXPECT_EQ(info->dwCallParamFlags, 0u);
}

TEST_F(CallTest, ClosingTheLineEndsTheCallForItsReports) {
    int slot = Place(1);
    // Closing the line while a call is dialing cuts the call off from later reports: the final
    // status reaches no one, but the slot is still freed.
    ASSERT_EQ(tspi().lineClose(0), 0);
    Finish(slot, FS_COMPLETED, 1);
    ASSERT_TRUE(WaitFor([&] { return BusySlots() == 0; }, 5s));
    const std::vector<std::pair<DWORD, DWORD>> dialing = {{LINECALLSTATE_DIALING, 0}};
    EXPECT_EQ(Recorder::Get().States(1), dialing);
}

}  // namespace
}  // namespace kd::test
