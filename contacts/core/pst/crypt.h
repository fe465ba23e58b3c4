// The two block encodings of personal folders files: the permutative one (a byte substitution)
// and the cyclic one (a symmetric cipher keyed by the block id).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kd::contacts::pst {

enum Encoding : uint8_t {
    kEncodingNone = 0,
    kEncodingPermute = 1,
    kEncodingCyclic = 2,
};

void DecodePermute(uint8_t* data, size_t size);
void EncodePermute(uint8_t* data, size_t size);
// Encoding and decoding are the same operation; `key` is the low 32 bits of the block id.
void CryptCyclic(uint8_t* data, size_t size, uint32_t key);

}  // namespace kd::contacts::pst
