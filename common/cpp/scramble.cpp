/*
 * Keys a 16-round Feistel block cipher and runs it as a byte-wise feedback keystream that
 * scrambles buffers in place. The constructor mixes the key into the P-words, then fills P and the
 * S-boxes with a chain of encryptions, so Encrypt already runs on half-built tables.
 */
#include "common/cpp/scramble.h"

#include <cstring>

namespace kd::scramble {
namespace {

#include "common/cpp/blowfish_pi.inc"

enum class Direction { kScramble, kUnscramble };

// Each byte is XORed with the register's lowest byte, and then the clear byte is shifted in.
// Scrambling feeds back its input and unscrambling its output, so both directions evolve the same
// register. A size of 0 leaves the data untouched.
void Run(const Blowfish& cipher, uint64_t iv, uint8_t* data, size_t size, Direction dir) {
    uint32_t left = static_cast<uint32_t>(iv >> 32);
    uint32_t right = static_cast<uint32_t>(iv);
    for (size_t i = 0; i < size; ++i) {
        cipher.Encrypt(left, right);
        uint8_t in = data[i];
        uint8_t out = in ^ static_cast<uint8_t>(right & 0xff);
        data[i] = out;
        uint8_t clear = dir == Direction::kScramble ? in : out;
        left = left << 8 | right >> 24;
        right = right << 8 | clear;
    }
}

}  // namespace

Blowfish::Blowfish(const uint8_t* key, size_t keyLen) {
    std::memcpy(p_, kPiP, sizeof p_);
    std::memcpy(s_, kPiS, sizeof s_);
    if (keyLen > 56) keyLen = 56;
    // The key bytes repeat cyclically; a 16-byte key covers the 72 bytes of P exactly 4.5 times.
    // An empty key is never read.
    if (keyLen > 0) {
        size_t k = 0;
        for (uint32_t& p : p_) {
            uint32_t word = 0;
            for (int b = 0; b < 4; ++b) {
                word = word << 8 | key[k];
                k = (k + 1) % keyLen;
            }
            p ^= word;
        }
    }
    // The chained block carries from P into the S-boxes: 9 encryptions fill P and 128 fill each
    // box.
    uint32_t l = 0, r = 0;
    for (int i = 0; i < 18; i += 2) {
        Encrypt(l, r);
        p_[i] = l;
        p_[i + 1] = r;
    }
    for (auto& box : s_) {
        for (int i = 0; i < 256; i += 2) {
            Encrypt(l, r);
            box[i] = l;
            box[i + 1] = r;
        }
    }
}

uint32_t Blowfish::F(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 0xff]) ^ s_[2][(x >> 8) & 0xff]) + s_[3][x & 0xff];
}

void Blowfish::Encrypt(uint32_t& left, uint32_t& right) const {
    uint32_t l = left, r = right;
    for (int i = 0; i < 16; i += 2) {
        l ^= p_[i];
        r ^= F(l);
        r ^= p_[i + 1];
        l ^= F(r);
    }
    l ^= p_[16];
    r ^= p_[17];
    left = r;
    right = l;
}

void Blowfish::Decrypt(uint32_t& left, uint32_t& right) const {
    uint32_t l = left, r = right;
    // Using the P-words from 17 down to 0 undoes Encrypt.
    for (int i = 17; i > 1; i -= 2) {
        l ^= p_[i];
        r ^= F(l);
        r ^= p_[i - 1];
        l ^= F(r);
    }
    l ^= p_[1];
    r ^= p_[0];
    left = r;
    right = l;
}

void Scramble(const Blowfish& cipher, uint64_t iv, uint8_t* data, size_t size) {
    Run(cipher, iv, data, size, Direction::kScramble);
}

void Unscramble(const Blowfish& cipher, uint64_t iv, uint8_t* data, size_t size) {
    Run(cipher, iv, data, size, Direction::kUnscramble);
}

}  // namespace kd::scramble
