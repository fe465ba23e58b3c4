// Address texts, numeric parsing, the private-range test and the error names: pure functions,
// checked as tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "net/net.h"

namespace {

// Each 16-bit group is stored high byte first into two address bytes, so 0x2001 becomes 0x20 then
// 0x01 at address[0] and address[1]; groups past the ones given keep whatever the default
// NetAddress holds.
NetAddress V6(std::initializer_list<unsigned> groups, uint32_t scope = 0) {
    NetAddress a;
    a.family = kFamilyIPv6;
    int i = 0;
    for (unsigned g : groups) {
        a.address[2 * i] = static_cast<uint8_t>(g >> 8);
        a.address[2 * i + 1] = static_cast<uint8_t>(g & 0xFF);
        ++i;
    }
    a.scope = scope;
    return a;
}

// Only address[0..3] are set; address[4] onward stays as constructed, which matters because that
// region carries the IPv4 netmask that SameAddress must ignore.
NetAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    NetAddress n;
    n.family = kFamilyIPv4;
    n.address[0] = a;
    n.address[1] = b;
    n.address[2] = c;
    n.address[3] = d;
    return n;
}

// The EXPECT inside marks the test failed on a bad parse but still returns the address, so the
// caller's check runs and reports too.
NetAddress Parsed(const char* text) {
    NetAddress a;
    EXPECT_TRUE(ParseAddress(text, &a)) << text;
    return a;
}

// Zero runs follow the usual IPv6 text rules: the longest run of zero groups becomes "::", and a
// run must be longer than one group. Mapped (::ffff:) and compatible addresses end in dotted IPv4,
// except ::1 and ::. IPv6 is bracketed, with the scope as "%n".
TEST(AddressTextTest, WritesEveryFormAsTheLogShowsIt) {
    struct Case {
        NetAddress address;
        const char* text;
    };
    const Case cases[] = {
        {NetAddress{}, ""},
        {V4(10, 1, 2, 3), "10.1.2.3"},
        {V4(255, 255, 255, 255), "255.255.255.255"},
        {V4(0, 0, 0, 0), "0.0.0.0"},
        {V6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "[2001:db8::1:0:0:1]"},  // first run wins a tie
        {V6({0, 0, 0, 0, 0, 0, 0, 1}), "[::1]"},
        {V6({0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203}), "[::ffff:10.1.2.3]"},
        {V6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "[2001:db8::1:1:1:1:1]"},  // a single zero group
        {V6({0, 0, 0, 0, 0, 0, 0, 0}), "[::]"},
        {V6({0, 0, 0, 0, 0, 0, 0, 2}), "[::0.0.0.2]"},  // IPv4-compatible form from 2 on
        {V6({0, 0, 0, 0, 0, 0, 0x0a01, 0x0203}), "[::10.1.2.3]"},
        {V6({1, 0, 0, 1, 0, 0, 0, 1}), "[1:0:0:1::1]"},  // the longer run wins
        {V6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "[2001:db8::]"},
        {V6({0xfe80, 0, 0, 0, 0x1234, 0xabcd, 0xef, 1}, 3), "[fe80::1234:abcd:ef:1%3]"},
        {V6({0xFFFF, 0xABCD, 1, 2, 3, 4, 5, 6}), "[ffff:abcd:1:2:3:4:5:6]"},
        {V6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}, 9), "[::ffff:127.0.0.1%9]"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // Each case is written twice: into a local buffer, and with nullptr and 0, where
        // AddressText returns its own shared buffer, so both paths must give the same text.
        EXPECT_STREQ(AddressText(buf, sizeof buf, c.address), c.text) << "expected " << c.text;
        EXPECT_STREQ(AddressText(nullptr, 0, c.address), c.text) << "shared buffer, " << c.text;
    }
    // A short buffer cuts the text and stays terminated.
    char small[6];
    EXPECT_STREQ(AddressText(small, sizeof small, V4(192, 168, 100, 200)), "192.1");
}

// Only numeric texts parse, optionally bracketed for IPv6; names, a leading blank, a bracketed
// IPv4, an empty or unknown scope and nine groups are refused. A refused text leaves an address
// that writes as "", as the back column checks.
TEST(AddressTextTest, ParsesNumericTextsOnly) {
    struct Case {
        const char* text;
        bool ok;
        const char* back;  // AddressText of the result
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1"},
        {"::1", true, "[::1]"},
        {"[::1]", true, "[::1]"},
        {"fe80::1%7", true, "[fe80::1%7]"},
        {"[fe80::1%7]", true, "[fe80::1%7]"},
        {"fe80::1%lo", true, "[fe80::1%1]"},  // interface names turn into their index
        {"2001:DB8::A", true, "[2001:db8::a]"},
        {"::ffff:10.1.2.3", true, "[::ffff:10.1.2.3]"},
        {"10.1", false, ""},
        {"10.1.2.256", false, ""},
        {"localhost", false, ""},
        {"#127.0.0.1", false, ""},
        {"", false, ""},
        {"[127.0.0.1]", false, ""},
        {"fe80::1%", false, ""},
        {"fe80::1%no-such-interface", false, ""},
        {"fe80::1%99999999999", false, ""},
        {"1:2:3:4:5:6:7:8:9", false, ""},
        {" 10.0.0.1", false, ""},
    };
    for (const auto& c : cases) {
        NetAddress a;
        // ParseAddress returns 1 or 0, not just any nonzero value, so the expected flag is turned
        // into exactly that.
        EXPECT_EQ(ParseAddress(c.text, &a), c.ok ? 1 : 0) << c.text;
        EXPECT_STREQ(AddressText(nullptr, 0, a), c.back) << c.text;
    }
    // Null text and a null result pointer together still return 0.
    EXPECT_EQ(ParseAddress(nullptr, nullptr), 0);
}

TEST(AddressTextTest, PrivateRangesAndTheirBorders) {
    struct Case {
        const char* text;
        int isPrivate;
    };
    const Case cases[] = {
        {"0.1.2.3", 1},
        {"1.0.0.0", 0},
        {"9.255.255.255", 0},
        {"10.0.0.0", 1},
        {"10.255.255.255", 1},
        {"11.0.0.0", 0},
        {"127.0.0.1", 1},
        {"127.255.0.9", 1},
        {"128.0.0.0", 0},
        {"172.15.255.255", 0},
        {"172.16.0.0", 1},
        {"172.31.255.255", 1},
        {"172.32.0.0", 0},
        {"169.254.1.1", 1},
        {"169.255.0.0", 0},
        {"192.0.2.77", 1},
        {"192.0.3.1", 0},
        {"192.88.99.1", 1},
        {"192.88.100.1", 0},
        {"192.168.1.1", 1},
        {"192.169.0.0", 0},
        {"198.17.255.255", 0},
        {"198.18.0.1", 1},
        {"198.19.255.255", 1},
        {"198.20.0.0", 0},
        {"224.0.0.1", 1},
        {"239.255.255.250", 1},
        {"240.0.0.1", 1},
        {"255.255.255.255", 1},
        {"223.255.255.255", 0},
        {"8.8.8.8", 0},
        {"100.64.0.1", 0},
        {"fd00::1", 1},
        {"fdff:ffff::1", 1},
        {"fc00::1", 0},
        {"fe80::1", 1},
        {"febf:ffff::1", 1},
        {"fec0::1", 0},
        {"::1", 1},
        {"::", 0},
        {"::2", 0},
        {"::ffff:10.0.0.1", 0},
        {"2001:db8::1", 0},
        {"ff02::1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPrivateAddress(Parsed(c.text)), c.isPrivate) << c.text;
    // An address with no family is never private.
    EXPECT_EQ(IsPrivateAddress(NetAddress{}), 0);
}

TEST(AddressTextTest, SameAddressIgnoresTheNetmaskButNotTheScope) {
    NetAddress a = V4(10, 0, 0, 1), b = a;
    b.address[4] = 255;  // a netmask
    EXPECT_TRUE(SameAddress(a, b));
    EXPECT_FALSE(SameAddress(a, V4(10, 0, 0, 2)));
    EXPECT_TRUE(
        SameAddress(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2), V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2)));
    EXPECT_FALSE(
        SameAddress(V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 2), V6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3)));
    EXPECT_FALSE(SameAddress(V4(0, 0, 0, 0), NetAddress{}));
}

// Codes inside the Winsock range that have no constant, and codes outside it, fall back to
// "Unknown Error (n)" with the decimal code.
TEST(ErrorNameTest, WinsockNamesByCode) {
    struct Case {
        int code;
        const char* name;
    };
    const Case cases[] = {
        {0, "No Error"},
        {10004, "WSAEINTR"},
        {10013, "WSAEACCES"},
        {10035, "WSAEWOULDBLOCK"},
        {10048, "WSAEADDRINUSE"},
        {10054, "WSAECONNRESET"},
        {10060, "WSAETIMEDOUT"},
        {10061, "WSAECONNREFUSED"},
        {10065, "WSAEHOSTUNREACH"},
        {10067, "WSAEPROCLIM"},
        {10071, "WSAEREMOTE"},
        {10091, "WSASYSNOTREADY"},
        {10093, "WSANOTINITIALISED"},
        {10101, "WSAEDISCON"},
        {11001, "WSAHOST_NOT_FOUND"},
        {11004, "WSANO_DATA"},
        {10005, "Unknown Error (10005)"},  // inside the range but no constant
        {10072, "Unknown Error (10072)"},
        {11005, "Unknown Error (11005)"},
        {-1, "Unknown Error (-1)"},
        {12, "Unknown Error (12)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(NetErrorName(c.code), c.name) << c.code;
}

// Several errno values share a Winsock name: EPIPE reads as WSAECONNRESET and EPERM as WSAEACCES.
// An errno with no counterpart keeps its own number in the fallback text, e.g. ENOMEM gives
// "Unknown Error (12)".
TEST(ErrorNameTest, LinuxErrorsLogUnderTheirWinsockNames) {
    struct Case {
        int err;
        const char* name;
    };
    const Case cases[] = {
        {0, "No Error"},
        {ECONNREFUSED, "WSAECONNREFUSED"},
        {ETIMEDOUT, "WSAETIMEDOUT"},
        {EHOSTUNREACH, "WSAEHOSTUNREACH"},
        {ENETUNREACH, "WSAENETUNREACH"},
        {ECONNRESET, "WSAECONNRESET"},
        {EPIPE, "WSAECONNRESET"},
        {EADDRINUSE, "WSAEADDRINUSE"},
        {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL"},
        {EAGAIN, "WSAEWOULDBLOCK"},
        {EINPROGRESS, "WSAEINPROGRESS"},
        {EACCES, "WSAEACCES"},
        {EPERM, "WSAEACCES"},
        {EMFILE, "WSAEMFILE"},
        {ENOTSOCK, "WSAENOTSOCK"},
        {EAFNOSUPPORT, "WSAEAFNOSUPPORT"},
        {ENOBUFS, "WSAENOBUFS"},
        {ENOTCONN, "WSAENOTCONN"},
        {ECONNABORTED, "WSAECONNABORTED"},
        {EHOSTDOWN, "WSAEHOSTDOWN"},
        {EBADF, "WSAEBADF"},
        {EINVAL, "WSAEINVAL"},
        {EMSGSIZE, "WSAEMSGSIZE"},
        {ENOMEM, "Unknown Error (12)"},  // no Winsock counterpart: the errno number stays
        {EIO, "Unknown Error (5)"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(NetErrnoName(c.err), c.name) << std::strerror(c.err);
        // Only cases that map to a Winsock name are checked against WinsockCodeOfErrno; 10004 is
        // the lowest Winsock code in the previous table.
        if (std::string(c.name).rfind("WSA", 0) == 0) {
            EXPECT_GE(WinsockCodeOfErrno(c.err), 10004) << c.name;
        }
    }
}

}  // namespace
