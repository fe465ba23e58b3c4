// Location settings, the country table, the locale's country and the dialling form of numbers.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

// Every case runs in its own sandbox, so the settings start empty.
class PhoneNumbers : public kd::test::LoggedTest {};

namespace {

struct LocationValues {
    uint32_t country;
    const char* idd;
    const char* countryCode;
    const char* ndd;
    const char* areaCode;
};

void StoreLocation(const LocationValues& v) {
    ASSERT_TRUE(RegSetNumber(true, "Country", v.country));
    ASSERT_TRUE(RegSetString(true, "IDDPrefix", v.idd));
    ASSERT_TRUE(RegSetString(true, "CountryCode", v.countryCode));
    ASSERT_TRUE(RegSetString(true, "NDDPrefix", v.ndd));
    ASSERT_TRUE(RegSetString(true, "AreaCode", v.areaCode));
}

std::string Normalized(const char* number, size_t size = 257) {
    std::string buf(size, '\x7f');
    const char* r = NormalizeNumber(buf.data(), size, number);
    EXPECT_EQ(r, buf.data()) << number;
    return r ? std::string(r) : std::string("<null>");
}

std::string Dialled(const char* number, size_t size = 257) {
    std::string buf(size, '\x7f');
    const char* r = DialNumber(buf.data(), size, number);
    EXPECT_EQ(r, buf.data()) << number;
    return r ? std::string(r) : std::string("<null>");
}

std::string Stored(const char* name) {
    std::string out;
    return RegGetString(name, out) ? out : std::string("<unset>");
}

struct NumberCase {
    LocationValues location;
    const char* input;
    const char* expected;
    size_t size;
};

constexpr LocationValues kBerlin{49, "00", "49", "0", "030"};
constexpr LocationValues kZurich{41, "00", "41", "0", "044"};
constexpr LocationValues kVaduz{423, "00", "423", "", ""};
constexpr LocationValues kOwn{9999, "", "", "", ""};
// What a fresh user has under the C locale: nothing set.
constexpr LocationValues kUnset{0, "", "", "", ""};

}  // namespace

TEST_F(PhoneNumbers, NormalizeNumberTable) {
    const NumberCase cases[] = {
        {kBerlin, "+49 (30) 1234-567", "1234567", 257},
        {kBerlin, "+49 40 123456", "040123456", 257},
        {kBerlin, "0049 30 12345", "12345", 257},
        {kBerlin, "+41 44 1234567", "0041441234567", 257},
        {kBerlin, "0221/9876", "02219876", 257},
        {kBerlin, "+", "00", 257},
        {kBerlin, "123+4", "1234", 257},
        {kBerlin, "  +49 30 1", "1", 257},                 // blanks before "+" write nothing
        {kBerlin, "030 12 34", "1234", 257},               // own area in national form
        {kBerlin, "0049040 1", "0401", 257},               // national form already: no second 0
        {kBerlin, "Tel. *31# 0800-FAX", "*31#0800", 257},  // letters and dots dropped
        {kBerlin, "", "", 257},
        {kBerlin, "0221/9876", "022", 4},  // cut to the buffer
        {kBerlin, "12", "", 1},
        {kZurich, "044 123 45 67", "0441234567", 257},  // the area code stays
        {kZurich, "+41 44 1234567", "0441234567", 257},
        {kVaduz, "+423 234 56 78", "2345678", 257},  // no NDD prefix to put in front
        // Without an IDD prefix the "+" stays: the number goes out in international form.
        {kOwn, "+49 (30) 1234-567", "+49301234567", 257},
        {kOwn, "+", "+", 257},
        {kOwn, "0221/9876", "02219876", 257},
        {kUnset, "tel:+4930123", "+4930123", 257},
        {kUnset, "+43 1 5551234", "+4315551234", 257},
        {kUnset, "+49 30 1234567", "+49301234567", 257},
        {kUnset, " (+49) 30", "+4930", 257},
        {kUnset, "49 30 1234567", "49301234567", 257},  // no "+": nothing is added
        {kUnset, "123+4", "1234", 257},                 // a later "+" is no prefix
        {kUnset, "+4930", "+49", 4},                    // cut to the buffer
        // A country without its IDD prefix keeps the "+" too, even for its own numbers.
        {{49, "", "49", "0", "30"}, "+49 30 1", "+49301", 257},
        // An area code stored without its NDD prefix reads the same.
        {{49, "00", "49", "0", "30"}, "+49 30 5", "5", 257},
        // Only 7 bytes of a location text count: "3012345678" is read as "3012345".
        {{49, "00", "49", "0", "3012345678"}, "+49 30 12345 99", "99", 257},
    };
    for (const NumberCase& c : cases) {
        StoreLocation(c.location);
        EXPECT_EQ(Normalized(c.input, c.size), c.expected)
            << "input <" << c.input << "> location " << c.location.country << " area "
            << c.location.areaCode << " size " << c.size;
    }
}

TEST_F(PhoneNumbers, NormalizeNumberRefusesMissingBuffers) {
    char buf[8];
    EXPECT_EQ(NormalizeNumber(nullptr, sizeof buf, "1"), nullptr);
    EXPECT_EQ(NormalizeNumber(buf, 0, "1"), nullptr);
    EXPECT_EQ(NormalizeNumber(buf, sizeof buf, nullptr), nullptr);
    EXPECT_EQ(DialNumber(buf, 0, "1"), nullptr);
    // Without any location every number only loses its non-dialling characters; its "+" stays.
    EXPECT_EQ(Normalized("+49 (30) 12"), "+493012");
}

TEST_F(PhoneNumbers, DialNumberPutsTheOutsideLinePrefixInFront) {
    StoreLocation(kBerlin);
    struct Case {
        const char* prefix;
        uint32_t max;
        const char* input;
        const char* expected;
        size_t size;
    } cases[] = {
        {"", 0, "+49 40 123456", "040123456", 257},  // no prefix configured
        {"0", 4, "123", "123", 257},                 // internal number
        {"0", 4, "1234", "1234", 257},
        {"0", 4, "12345", "012345", 257},
        {"0", 0, "5", "05", 257},      // with 0 every number leaves the exchange
        {"0", 0, "", "", 257},         // but an empty one gets nothing
        {"0", 0, "030 1", "01", 257},  // counted after normalising: "1" has one character
        {"0", 4, "+49 40 123456", "0040123456", 257},
        {"9,", 2, "+41 44 1", "9,0041441", 257},  // the prefix is taken as it is
        {"000", 0, "12345", "00012", 6},          // cut to the buffer
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(RegSetString(true, "DialPrefix", c.prefix));
        ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", c.max));
        EXPECT_EQ(Dialled(c.input, c.size), c.expected)
            << "prefix <" << c.prefix << "> max " << c.max << " input <" << c.input << ">";
        // The same rules as values, the settings window's preview, give the same string.
        EXPECT_EQ(DialNumberWith(ReadDialRules(), c.input, c.size), c.expected)
            << "rules as values: prefix <" << c.prefix << "> input <" << c.input << ">";
    }
    // Texts longer than the settings hold count as far as the settings would keep them.
    DialRules longArea = ReadDialRules();
    longArea.areaCode = "3012345678";
    longArea.dialPrefix.clear();
    EXPECT_EQ(DialNumberWith(longArea, "+49 30 12345 99"), "99");
    // The prefix settings may come from the machine when the user has none.
    ASSERT_TRUE(RegSetString(true, "DialPrefix", nullptr));
    ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", 0));
    ASSERT_TRUE(RegSetString(false, "DialPrefix", "8"));
    EXPECT_EQ(Dialled("12"), "812");
}

TEST_F(PhoneNumbers, WithoutALocationInternationalNumbersKeepTheirPlusAndSaySo) {
    StoreLocation(kUnset);
    ASSERT_TRUE(RegSetString(true, "DialPrefix", "0"));
    ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", 4));
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"+49 30 1234567", "+49301234567"},  // no outside-line prefix in front of a "+"
        {"+43 1 5551234", "+4315551234"},
        {"030 1234567", "00301234567"},  // a national number still leaves the exchange
        {"123", "123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Dialled(c.input), c.expected) << c.input;
        EXPECT_EQ(DialNumberWith(ReadDialRules(), c.input), c.expected) << c.input;
    }
    EXPECT_TRUE(
        Logged("location not set (no IDDPrefix): +49301234567 is dialled in international form"))
        << LogText();
    EXPECT_EQ(LogText().find("00301234567 is dialled"), std::string::npos);
    // With a location the "+" becomes its prefix and nothing is said.
    StoreLocation(kBerlin);
    const size_t before = LogText().size();
    EXPECT_EQ(Dialled("+43 1 5551234"), "0004315551234");
    EXPECT_EQ(LogText().size(), before);
}

namespace {

// Sets the three locale variables for one case and puts the test's own back afterwards.
class LocaleEnv {
  public:
    LocaleEnv(const char* lcAll, const char* lcTelephone, const char* lang) {
        const char* values[] = {lcAll, lcTelephone, lang};
        for (int i = 0; i < 3; ++i) {
            const char* old = getenv(kNames[i]);
            saved_[i] = old ? old : "";
            hadValue_[i] = old != nullptr;
            if (values[i])
                setenv(kNames[i], values[i], 1);
            else
                unsetenv(kNames[i]);
        }
    }
    ~LocaleEnv() {
        for (int i = 0; i < 3; ++i) {
            if (hadValue_[i])
                setenv(kNames[i], saved_[i].c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

  private:
    static constexpr const char* kNames[3] = {"LC_ALL", "LC_TELEPHONE", "LANG"};
    std::string saved_[3];
    bool hadValue_[3] = {};
};

void ClearLocation() {
    for (const char* name : {"IDDPrefix", "CountryCode", "NDDPrefix", "AreaCode"})
        ASSERT_TRUE(RegSetString(true, name, nullptr));
    ASSERT_TRUE(RegSetNumber(true, "Country", 0));
}

}  // namespace

TEST_F(PhoneNumbers, InitLocationFromTheTelephoneLocale) {
    struct Case {
        const char* lcAll;
        const char* lcTelephone;
        const char* lang;
        bool writes;
        uint32_t country;
        const char* idd;  // "<unset>" where nothing is written
        const char* countryCode;
        const char* ndd;
    } cases[] = {
        {nullptr, nullptr, "de_DE.UTF-8", true, 49, "00", "49", "0"},
        {nullptr, nullptr, "de_AT.UTF-8@euro", true, 43, "00", "43", "0"},
        {nullptr, "de_CH.UTF-8", "de_DE.UTF-8", true, 41, "00", "41", "0"},
        {"de_LI.UTF-8", "de_CH.UTF-8", "de_DE.UTF-8", true, 423, "00", "423", ""},
        {"", "", "de_at", true, 43, "00", "43", "0"},  // empty counts as unset; case ignored
        {nullptr, nullptr, "en_US.UTF-8", true, 1, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, "fr_FR", true, 33, "<unset>", "<unset>", "<unset>"},
        {nullptr, "sr_RS@latin", nullptr, true, 381, "<unset>", "<unset>", "<unset>"},
        // The first locale set governs even when it names no territory.
        {"C", "de_DE.UTF-8", "de_DE.UTF-8", false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, "C.UTF-8", "de_DE.UTF-8", false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, "POSIX", false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, nullptr, false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, "xx_QQ.UTF-8", false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, "de_DEU.UTF-8", false, 0, "<unset>", "<unset>", "<unset>"},
        {nullptr, nullptr, "_DE", false, 0, "<unset>", "<unset>", "<unset>"},
    };
    for (const Case& c : cases) {
        ClearLocation();
        LocaleEnv env(c.lcAll, c.lcTelephone, c.lang);
        std::string row = std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "-") +
                          " LC_TELEPHONE=" + (c.lcTelephone ? c.lcTelephone : "-") +
                          " LANG=" + (c.lang ? c.lang : "-");
        EXPECT_EQ(InitLocation(), c.writes) << row;
        EXPECT_EQ(RegGetNumber("Country"), c.country) << row;
        EXPECT_EQ(Stored("IDDPrefix"), c.idd) << row;
        EXPECT_EQ(Stored("CountryCode"), c.countryCode) << row;
        EXPECT_EQ(Stored("NDDPrefix"), c.ndd) << row;
    }
}

TEST_F(PhoneNumbers, InitLocationKeepsAConfiguredCountry) {
    LocaleEnv env(nullptr, nullptr, "de_DE.UTF-8");
    ASSERT_TRUE(RegSetNumber(true, "Country", 9999));
    ASSERT_TRUE(RegSetString(true, "IDDPrefix", "011"));
    EXPECT_FALSE(InitLocation());
    EXPECT_EQ(RegGetNumber("Country"), 9999u);
    EXPECT_EQ(Stored("IDDPrefix"), "011");
    EXPECT_EQ(Stored("NDDPrefix"), "<unset>");

    // A machine-wide country counts as configured too.
    ClearLocation();
    ASSERT_TRUE(RegSetString(true, "Country", nullptr));
    ASSERT_TRUE(RegSetNumber(false, "Country", 43));
    EXPECT_FALSE(InitLocation());
    EXPECT_EQ(RegGetNumber("Country"), 43u);
}

TEST(PhoneLocale, TerritoriesAndCallingCodes) {
    const std::pair<const char*, const char*> locales[] = {
        {"de_DE.UTF-8", "DE"},
        {"de_CH@euro", "CH"},
        {"en_GB", "GB"},
        {"ast_ES.UTF-8", "ES"},
        {"C", ""},
        {"C.UTF-8", ""},
        {"", ""},
        {"de", ""},
        {"_AT", ""},
        {"de_", ""},
        {"de_DE_x", ""},
    };
    for (const auto& [locale, territory] : locales)
        EXPECT_EQ(TerritoryOfLocale(locale), territory) << locale;
    EXPECT_EQ(TerritoryOfLocale(nullptr), "");

    const std::pair<const char*, uint32_t> codes[] = {
        {"DE", 49}, {"at", 43}, {"CH", 41},  {"LI", 423}, {"US", 1}, {"CA", 1},
        {"GB", 44}, {"FR", 33}, {"AD", 376}, {"ZW", 263}, {"RU", 7}, {"QQ", 0},
        {"D", 0},   {"DEU", 0}, {"D1", 0},   {"", 0},
    };
    for (const auto& [territory, code] : codes)
        EXPECT_EQ(CallingCodeOfTerritory(territory), code) << territory;
    EXPECT_EQ(CallingCodeOfTerritory(nullptr), 0u);
}

TEST(PhoneLocale, CountryTable) {
    struct Row {
        uint32_t code;
        const char* fields[5];
    } rows[] = {
        {9999, {"9999", "Selbstdefiniert", "", "", ""}},
        {49, {"49", "Deutschland", "00", "49", "0"}},
        {43, {"43", "Österreich", "00", "43", "0"}},
        {41, {"41", "Schweiz", "00", "41", "0"}},
        {423, {"423", "Liechtenstein", "00", "423", ""}},
    };
    ASSERT_EQ(CountryTableSize(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(GetCountryCode(i), rows[i].code) << i;
        EXPECT_STREQ(GetCountryName(i), rows[i].fields[1]) << i;
        for (int field = 1; field <= 5; ++field)
            EXPECT_STREQ(GetCountryField(field, i), rows[i].fields[field - 1])
                << "row " << i << " field " << field;
        EXPECT_EQ(GetCountryField(0, i), nullptr);
        EXPECT_EQ(GetCountryField(6, i), nullptr);
    }
    EXPECT_EQ(GetCountryName(5), nullptr);
    EXPECT_EQ(GetCountryCode(5), 0u);
    EXPECT_EQ(GetCountryField(1, 5), nullptr);
}

TEST_F(PhoneNumbers, LocationSettingsByField) {
    ASSERT_TRUE(SetLocationSetting(kLocationCountry, "41"));
    ASSERT_TRUE(SetLocationSetting(kLocationIDDPrefix, "00"));
    ASSERT_TRUE(SetLocationSetting(kLocationCountryCode, "41"));
    ASSERT_TRUE(SetLocationSetting(kLocationNDDPrefix, "0"));
    ASSERT_TRUE(SetLocationSetting(kLocationAreaCode, "044"));
    EXPECT_EQ(RegGetNumber("Country"), 41u);
    EXPECT_EQ(Stored("AreaCode"), "044");  // stored as typed

    const std::pair<int, const char*> expected[] = {
        {kLocationCountry, "41"},     {kLocationCountryName, "Schweiz"}, {kLocationIDDPrefix, "00"},
        {kLocationCountryCode, "41"}, {kLocationNDDPrefix, "0"},         {kLocationAreaCode, "44"},
    };
    std::string out;
    for (const auto& [field, text] : expected) {
        EXPECT_TRUE(GetLocationSetting(field, out)) << field;
        EXPECT_EQ(out, text) << field;
    }
    EXPECT_FALSE(GetLocationSetting(0, out));
    EXPECT_FALSE(GetLocationSetting(7, out));

    // A country outside the table has no name.
    ASSERT_TRUE(SetLocationSetting(kLocationCountry, "33"));
    EXPECT_FALSE(GetLocationSetting(kLocationCountryName, out));
    EXPECT_EQ(out, "");

    // Refused without touching what is stored.
    const std::pair<int, const char*> refused[] = {
        {kLocationCountryName, "Schweiz"},
        {0, "1"},
        {7, "1"},
        {kLocationCountry, ""},
        {kLocationCountry, "4x"},
        {kLocationCountry, "-1"},
        {kLocationCountry, " 49"},
        {kLocationCountry, "4294967296"},
        {kLocationAreaCode, "12345678"},
        {kLocationIDDPrefix, nullptr},
    };
    for (const auto& [field, value] : refused) {
        errno = 0;
        EXPECT_FALSE(SetLocationSetting(field, value)) << field << " <" << (value ? value : "null");
        EXPECT_EQ(errno, EINVAL) << field;
    }
    EXPECT_EQ(RegGetNumber("Country"), 33u);
    EXPECT_EQ(Stored("AreaCode"), "044");
    EXPECT_EQ(Stored("IDDPrefix"), "00");
    ASSERT_TRUE(SetLocationSetting(kLocationCountry, "4294967295"));
    ASSERT_TRUE(SetLocationSetting(kLocationAreaCode, "1234567"));
    EXPECT_EQ(Stored("AreaCode"), "1234567");
}
