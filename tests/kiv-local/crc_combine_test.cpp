// The CRC-64 of a multipart object is combined from its parts' CRCs without reading the parts.
#include <gtest/gtest.h>
#include <isa-l/crc64.h>

#include <string>

#include "kiv_local_test_support.h"
#include "store.h"

namespace {

// Checks that the combine function, given two CRC-64 values and the byte length of the second
// piece, returns the CRC of the joined bytes, with crc64_ecma_refl run over the whole string as
// the reference.
uint64_t Crc(const std::string& s, uint64_t seed = 0) {
    return crc64_ecma_refl(seed, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(Crc64Combine, EqualsTheCrcOfTheJoinedBytes) {
    struct Case {
        size_t lenA, lenB;
    } cases[] = {{0, 0}, {0, 9}, {9, 0}, {1, 1}, {7, 8}, {4099, 65537}, {3 << 20, (5 << 20) + 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lenA << " + " << c.lenB);
        const std::string a = kltest::RandomBytes(c.lenA, 41), b = kltest::RandomBytes(c.lenB, 42);
        EXPECT_EQ(kivlocal::Crc64Combine(Crc(a), Crc(b), b.size()), Crc(a + b));
    }
}

TEST(Crc64Combine, ChainsOverManyPiecesIncludingEmptyOnes) {
    std::string whole;
    // Zero is the CRC of no bytes, so it can start the chain; a zero-length piece must then leave
    // the running value as it was.
    uint64_t crc = 0;
    for (size_t n : {100u, 0u, 1u, 5000u, 0u, 333u, 65536u}) {
        const std::string piece = kltest::RandomBytes(n, static_cast<unsigned>(n) + 7);
        crc = kivlocal::Crc64Combine(crc, Crc(piece), piece.size());
        whole += piece;
        EXPECT_EQ(crc, Crc(whole)) << "after a piece of " << n;
    }
}

}  // namespace
