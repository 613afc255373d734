// CRC-64/XZ (ECMA-182 polynomial, reflected) digest and the combination of two CRCs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kiv/error.h"

namespace kiv {

// The reflected ECMA-182 polynomial.
inline constexpr uint64_t kCrc64EcmaPoly = 0xC96C5795D7870F42ULL;

// Continues a CRC-64 over more data (start from 0).
uint64_t Crc64Update(uint64_t crc, const void* data, size_t n);

// An incremental CRC-64 digest; the value of no data is 0.
class Crc64Digest {
public:
    void Write(const void* data, size_t n) { crc_ = Crc64Update(crc_, data, n); }
    uint64_t Sum64() const { return crc_; }
    // The value as 8 bytes, most significant first.
    std::array<unsigned char, 8> Sum() const;
    void Reset() { crc_ = 0; }
    static constexpr size_t Size() { return 8; }
    static constexpr size_t BlockSize() { return 1; }

private:
    uint64_t crc_ = 0;
};

// The CRC-64 of two pieces one after the other, from the CRCs of each and the second's length.
uint64_t CRC64Combine(uint64_t crc1, uint64_t crc2, uint64_t len2);

}  // namespace kiv
