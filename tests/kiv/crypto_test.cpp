// Known answers for the digest module (the published vectors for SHA-256, MD5 and HMAC-SHA-256),
// and pieces handed in one by one give the digest of the whole.
#include "kiv/internal/crypto.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace kiv::crypto;

// The array length is deduced, so the same helper prints the 32 bytes of SHA-256 and the 16 of
// MD5.
template <size_t N>
std::string Hex(const std::array<unsigned char, N>& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        // The high half of the byte is written first, as in the usual printed form: 0xba becomes
        // "ba".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Bytes(size_t n, unsigned char c) { return std::string(n, static_cast<char>(c)); }

std::string Counting(unsigned char from, unsigned char to) {
    std::string s;
    // The counter is wider than a byte on purpose: an unsigned char could never exceed a limit of
    // 0xff, and the loop would not end. Both ends are included, so 0x01 to 0x19 gives 25 bytes.
    for (unsigned c = from; c <= to; ++c) s += static_cast<char>(c);
    return s;
}

struct DigestCase {
    std::string data;
    std::string hex;
};

TEST(Crypto, Sha256KnownAnswers) {
    // The lengths exercise the padding, which needs at least 9 bytes in 64-byte blocks. The
    // 56-byte input no longer fits in one block (56 + 9 = 65), and a million bytes fill exactly
    // 15625 blocks, so the padding takes a block of its own. The input with a zero byte needs its
    // explicit length, or the string would stop after "a".
    const std::vector<DigestCase> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Embedded zero bytes are data, not an end.
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(Sha256(c.data)), c.hex) << "input of " << c.data.size() << " bytes";
    }
}

TEST(Crypto, Md5KnownAnswers) {
    // The last two inputs, of 62 and 80 bytes, need a second block: 62 leaves too little room for
    // the padding, and 80 is already longer than one block.
    const std::vector<DigestCase> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(Md5(c.data)), c.hex) << "input \"" << c.data << "\"";
    }
}

TEST(Crypto, HmacSha256KnownAnswers) {
    struct Case {
        const char* name;
        std::string key;
        std::string data;
        std::string hex;
    };
    // HMAC fills a short key up to the 64-byte block with zeros but hashes a longer one first. The
    // 131-byte keys take that second path, the others the first.
    const std::vector<Case> cases = {
        {"case 1", Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", Counting(0x01, 0x19), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6: key longer than a block", Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7: key and data longer than a block", Bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.hex) << c.name;
    }
}

TEST(Crypto, PiecesGiveTheDigestOfTheWhole) {
    // Piece sizes around the 64-byte block of both algorithms, and the empty piece.
    std::string data;
    // 131 is odd, so the values run through all 256 bytes before they repeat: 7, 138, 13 and so
    // on. Lost or swapped pieces therefore show up in the digest.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 131 + 7) & 0xff);
    for (HashAlgorithm alg : {HashAlgorithm::kSha256, HashAlgorithm::kMd5}) {
        // The two digests differ in length, so the result goes into a vector sized by DigestSize,
        // not into a fixed array.
        std::vector<unsigned char> whole(DigestSize(alg));
        if (alg == HashAlgorithm::kSha256) {
            auto d = Sha256(data);
            whole.assign(d.begin(), d.end());
        } else {
            auto d = Md5(data);
            whole.assign(d.begin(), d.end());
        }
        for (size_t piece : {size_t{1}, size_t{3}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{999}}) {
            Hasher h(alg);
            // An empty piece before any data must leave the digest as it was.
            h.Update({});
            // substr shortens the last piece to what is left: with pieces of 64, fifteen full ones
            // are followed by one of 40 bytes.
            for (size_t at = 0; at < data.size(); at += piece) h.Update(std::string_view(data).substr(at, piece));
            std::vector<unsigned char> got(DigestSize(alg));
            // Final writes through a bare pointer, so the buffer must already have the full digest
            // size.
            h.Final(got.data());
            EXPECT_EQ(got, whole) << (alg == HashAlgorithm::kMd5 ? "MD5" : "SHA-256") << " in pieces of " << piece;
        }
    }
}

TEST(Crypto, SpentHasherRefusesMoreWork) {
    Hasher h(HashAlgorithm::kSha256);
    h.Update("abc");
    std::array<unsigned char, 32> out{};
    // Final ends the hasher's use. After it both Update and a second Final must throw, so a caller
    // needs a new Hasher for each digest.
    h.Final(out.data());
    EXPECT_EQ(Hex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_THROW(h.Update("more"), std::logic_error);
    EXPECT_THROW(h.Final(out.data()), std::logic_error);
}

}  // namespace
