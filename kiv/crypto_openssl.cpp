// POSIX side of kiv/crypto.h: OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <string>

#include "kiv/internal/crypto.h"

namespace kiv::crypto {

namespace {

[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("digest: ") + what + " failed"); }

// Any value other than kMd5 selects SHA-256.
const EVP_MD* Md(HashAlgorithm alg) { return alg == HashAlgorithm::kMd5 ? EVP_md5() : EVP_sha256(); }

}  // namespace

// Owns the OpenSSL context through a custom deleter, so it is released on every path, including a
// throw from the Hasher constructor after allocation.
struct Hasher::Impl {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Hasher::Hasher(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
    impl_->ctx.reset(EVP_MD_CTX_new());
    if (!impl_->ctx) Fail("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(impl_->ctx.get(), Md(alg), nullptr) != 1) Fail("EVP_DigestInit_ex");
}

// These are defaulted here, where Impl is a complete type, because destroying or moving the owning
// pointer may have to delete an Impl.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Update(std::string_view data) {
    // impl_ is null after a successful Final and also in a moved-from Hasher; both cases end in
    // this logic_error.
    if (!impl_) throw std::logic_error("digest: update after final");
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) Fail("EVP_DigestUpdate");
}

// The caller's buffer must hold DigestSize(alg_) bytes, since no length is passed in. Success
// drops the context, which makes the Hasher single-use until another one is move-assigned to it.
void Hasher::Final(unsigned char* out) {
    if (!impl_) throw std::logic_error("digest: final after final");
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), out, &len) != 1 || len != DigestSize(alg_)) Fail("EVP_DigestFinal_ex");
    impl_.reset();
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    // OpenSSL reads a null key as "reuse the previous one": an empty key must still be a valid pointer.
    static const unsigned char kEmpty = 0;
    const void* k = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    // A null result or a length other than the size of out throws, so a partial digest is never
    // returned.
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out.data(), &len) == nullptr ||
        len != out.size()) {
        Fail("HMAC");
    }
    return out;
}

}  // namespace kiv::crypto
