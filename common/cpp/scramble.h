// The Blowfish block cipher and the byte-wise keystream that scrambles stored passwords.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd::scramble {

class Blowfish {
  public:
    // Keys of 1 to 56 bytes; longer keys use their first 56 bytes.
    Blowfish(const uint8_t* key, size_t keyLen);
    void Encrypt(uint32_t& left, uint32_t& right) const;
    void Decrypt(uint32_t& left, uint32_t& right) const;

  private:
    uint32_t F(uint32_t x) const;
    uint32_t p_[18];
    uint32_t s_[4][256];
};

// The keystream: a 64-bit register (left half in the high 32 bits) starts at `iv`; for each byte
// the register becomes its encryption, the byte is combined with the lowest byte of the right
// half, and the register moves left by 8 bits taking in the clear-text byte. Scrambling and
// unscrambling differ only in which byte is the clear text.
void Scramble(const Blowfish& cipher, uint64_t iv, uint8_t* data, size_t size);
void Unscramble(const Blowfish& cipher, uint64_t iv, uint8_t* data, size_t size);

}  // namespace kd::scramble
