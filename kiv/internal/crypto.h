// Message digests and MACs for request signing and checkpoint names: SHA-256, HMAC-SHA-256 and MD5.
// One implementation per platform (OpenSSL's EVP on POSIX, the CNG "bcrypt" API on Windows) behind
// this one interface; the rest of the code never calls either directly.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

namespace kiv::crypto {

using Sha256Digest = std::array<unsigned char, 32>;
using Md5Digest = std::array<unsigned char, 16>;

enum class HashAlgorithm { kMd5, kSha256 };

// Length in bytes of an algorithm's digest.
constexpr std::size_t DigestSize(HashAlgorithm alg) { return alg == HashAlgorithm::kMd5 ? 16 : 32; }

// A digest over data handed in pieces. After Final the hasher is spent: further calls throw.
// Failures of the platform library (never expected) throw std::runtime_error.
class Hasher {
public:
    explicit Hasher(HashAlgorithm alg);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    HashAlgorithm Algorithm() const { return alg_; }
    void Update(std::string_view data);
    // Writes DigestSize(Algorithm()) bytes to out.
    void Final(unsigned char* out);

    struct Impl;

private:
    HashAlgorithm alg_;
    std::unique_ptr<Impl> impl_;
};

Sha256Digest Sha256(std::string_view data);
Md5Digest Md5(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

}  // namespace kiv::crypto
