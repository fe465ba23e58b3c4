// KXTP over HTTP against the simulator: the transfer fixture pointed at the HTTP listeners, in a
// sandbox without Kerberos tickets unless a test makes some.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "tests/protocol/transfer_fixture.h"

namespace prototest {

class HttpTest : public TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        // Neither the machine's Kerberos settings nor its tickets take part.
        kd::test::WriteFile(sandbox.path("krb5.conf"), "[libdefaults]\n    rdns = false\n");
        setenv("KRB5_CONFIG", sandbox.path("krb5.conf").c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + sandbox.path("no-tickets")).c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"KRB5_CONFIG", "KRB5CCNAME", "http_proxy", "https_proxy",
                                 "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        TransferTest::TearDown();
    }

    // FaxServerName 127.0.0.1 with the simulator's HTTP ports, the connection mode and the
    // authentication type (bit 1: this transport).
    void PointAtHttp(const simtest::SimServer& s, uint32_t crypt, uint32_t authType = 2) {
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTP2ServerPort", static_cast<uint32_t>(s.httpPort())));
        ASSERT_TRUE(RegSetNumber(true, "KXTP2ServerSSLPort", static_cast<uint32_t>(s.httpsPort())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", crypt));
        ASSERT_TRUE(RegSetNumber(true, "KXTPAuthType", authType));
    }

    // The request line and the headers the client chose ("X-KX-" and Content-Type), in order.
    static std::vector<std::string> KxHeaders(const nlohmann::json& line) {
        std::vector<std::string> out;
        if (!line.contains("request") || line["request"].is_null()) return out;
        out.push_back(line["request"].get<std::string>());
        for (const auto& h : line["headers"]) {
            const std::string name = h[0].get<std::string>();
            if (StartsWithNoCase(name, "X-KX-") || EqualsNoCase(name, "Content-Type"))
                out.push_back(name + ": " + h[1].get<std::string>());
        }
        return out;
    }
    // A header's value as the server received it, "<none>" without it.
    static std::string Header(const nlohmann::json& line, const std::string& name) {
        for (const auto& h : line["headers"])
            if (EqualsNoCase(h[0].get<std::string>(), name)) return h[1].get<std::string>();
        return "<none>";
    }
    static std::vector<std::string> Join(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

}  // namespace prototest
