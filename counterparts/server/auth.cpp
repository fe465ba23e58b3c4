/*
 * Loads a users file into a map from user to password digest and checks request credentials
 * against it. PassDigest gives the 15-hex-digit form that is both stored and compared with the
 * "Pass" header. Until a Load succeeds, Check accepts every request.
 */
#include "counterparts/server/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>

#include "counterparts/server/util.h"

namespace ksim {

std::string PassDigest(const std::string& password) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Eight bytes are needed because the high nibble of the eighth byte is read below.
    if (EVP_Digest(password.data(), password.size(), md, &len, EVP_md5(), nullptr) != 1 || len < 8)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 7; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    out += kHex[md[7] >> 4];
    return out;
}

bool Users::Load(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read users file " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string_view v = TrimBlanks(line);
        if (v.empty() || v.front() == '#') continue;
        size_t gap = v.find_first_of(" \t");
        std::string user(v.substr(0, gap));
        std::string pass = gap == v.npos ? std::string() : std::string(TrimBlanks(v.substr(gap)));
        // The error names the file and line, counting blank and comment lines, such as "users:4".
        if (digests_.count(user)) {
            *error = path + ":" + std::to_string(number) + ": user " + user + " given twice";
            return false;
        }
        digests_[user] = pass.empty() ? std::string() : PassDigest(pass);
    }
    enabled_ = true;
    return true;
}

bool Users::Check(const std::string* user, const std::string* pass) const {
    if (!enabled_) return true;
    if (!user) return false;
    auto it = digests_.find(*user);
    if (it == digests_.end()) return false;
    // A user without a password matches only when no "Pass" header was sent.
    if (it->second.empty()) return pass == nullptr;
    if (!pass || pass->size() != it->second.size()) return false;
    // CRYPTO_memcmp needs equal lengths, hence the size check; its time does not depend on where
    // the bytes differ.
    return CRYPTO_memcmp(pass->data(), it->second.data(), pass->size()) == 0;
}

}  // namespace ksim
