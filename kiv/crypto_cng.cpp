// Windows side of kiv/crypto.h: the CNG primitives of bcrypt.dll, so that no crypto library ships
// with the program. The algorithm providers are opened once and shared by all threads, which CNG
// allows; each hash object belongs to one Hasher or one call.
#include <windows.h>

#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "kiv/internal/crypto.h"

namespace kiv::crypto {

namespace {

[[noreturn]] void Fail(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08lx", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string("digest: ") + what + " failed with status " + code);
}

void Check(NTSTATUS status, const char* what) {
    if (!BCRYPT_SUCCESS(status)) Fail(what, status);
}

class Provider {
public:
    Provider(const wchar_t* alg, ULONG flags) {
        Check(BCryptOpenAlgorithmProvider(&handle_, alg, nullptr, flags), "BCryptOpenAlgorithmProvider");
    }
    ~Provider() { BCryptCloseAlgorithmProvider(handle_, 0); }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

BCRYPT_ALG_HANDLE HashProvider(HashAlgorithm alg) {
    static const Provider md5(BCRYPT_MD5_ALGORITHM, 0);
    static const Provider sha256(BCRYPT_SHA256_ALGORITHM, 0);
    return alg == HashAlgorithm::kMd5 ? md5.get() : sha256.get();
}

BCRYPT_ALG_HANDLE HmacSha256Provider() {
    static const Provider hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return hmac.get();
}

ULONG CheckedLength(std::size_t n) {
    if (n > ULONG_MAX) throw std::length_error("digest: input piece too large");
    return static_cast<ULONG>(n);
}

// Hands data to a hash object, in pieces of at most ULONG_MAX bytes.
void HashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
    while (!data.empty()) {
        const std::size_t n = data.size() < ULONG_MAX ? data.size() : ULONG_MAX;
        Check(BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(n), 0),
              "BCryptHashData");
        data.remove_prefix(n);
    }
}

// A hash object; CNG allocates its state itself when no buffer is given (Windows 7 and later).
class HashObject {
public:
    HashObject(BCRYPT_ALG_HANDLE alg, std::string_view secret) {
        Check(BCryptCreateHash(alg, &handle_, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data())),
                               CheckedLength(secret.size()), 0),
              "BCryptCreateHash");
    }
    ~HashObject() {
        if (handle_ != nullptr) BCryptDestroyHash(handle_);
    }
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    BCRYPT_HASH_HANDLE get() const { return handle_; }

private:
    BCRYPT_HASH_HANDLE handle_ = nullptr;
};

}  // namespace

struct Hasher::Impl {
    explicit Impl(HashAlgorithm alg) : hash(HashProvider(alg), {}) {}
    HashObject hash;
};

Hasher::Hasher(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>(alg)) {}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
    if (!impl_) throw std::logic_error("digest: update after final");
    HashData(impl_->hash.get(), data);
}

void Hasher::Final(unsigned char* out) {
    if (!impl_) throw std::logic_error("digest: final after final");
    Check(BCryptFinishHash(impl_->hash.get(), out, static_cast<ULONG>(DigestSize(alg_)), 0), "BCryptFinishHash");
    impl_.reset();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
    HashObject h(HmacSha256Provider(), key);
    HashData(h.get(), data);
    Sha256Digest out{};
    Check(BCryptFinishHash(h.get(), out.data(), static_cast<ULONG>(out.size()), 0), "BCryptFinishHash");
    return out;
}

}  // namespace kiv::crypto
