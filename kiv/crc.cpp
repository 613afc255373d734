#include "kiv/crc.h"

#include <isa-l/crc64.h>

#include <fmt/format.h>

#include "kiv/util.h"

namespace kiv {

uint64_t Crc64Update(uint64_t crc, const void* data, size_t n) {
    if (n == 0) return crc;
    return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), static_cast<uint64_t>(n));
}

std::array<unsigned char, 8> Crc64Digest::Sum() const {
    std::array<unsigned char, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(crc_ >> (56 - 8 * i));
    return out;
}

namespace {

uint64_t Gf2MatrixTimes(const uint64_t* mat, uint64_t vec) {
    uint64_t sum = 0;
    while (vec) {
        if (vec & 1) sum ^= *mat;
        vec >>= 1;
        ++mat;
    }
    return sum;
}

void Gf2MatrixSquare(uint64_t* square, const uint64_t* mat) {
    for (int n = 0; n < 64; ++n) square[n] = Gf2MatrixTimes(mat, mat[n]);
}

}  // namespace

// Operators that append 2^k zero bytes to a CRC, k = 0..63, built once by repeated squaring
// from the operator of one zero bit (the first row is the polynomial, then the single bits).
const std::array<std::array<uint64_t, 64>, 64>& ZeroByteOperators() {
    static const auto ops = [] {
        std::array<std::array<uint64_t, 64>, 64> out{};
        uint64_t one[64], two[64], four[64];
        one[0] = kCrc64EcmaPoly;
        uint64_t row = 1;
        for (int n = 1; n < 64; ++n) {
            one[n] = row;
            row <<= 1;
        }
        Gf2MatrixSquare(two, one);
        Gf2MatrixSquare(four, two);
        Gf2MatrixSquare(out[0].data(), four);  // eight zero bits: one zero byte
        for (int k = 1; k < 64; ++k) Gf2MatrixSquare(out[k].data(), out[k - 1].data());
        return out;
    }();
    return ops;
}

uint64_t CRC64Combine(uint64_t crc1, uint64_t crc2, uint64_t len2) {
    if (len2 == 0) return crc1;
    const auto& ops = ZeroByteOperators();
    // Apply the operator of each bit set in len2, from the lowest.
    for (int k = 0; len2 != 0; ++k, len2 >>= 1) {
        if (len2 & 1) crc1 = Gf2MatrixTimes(ops[k].data(), crc1);
    }
    return crc1 ^ crc2;
}

}  // namespace kiv
