// The one-shot digests, on top of either platform's Hasher.
#include "kiv/internal/crypto.h"

namespace kiv::crypto {

Sha256Digest Sha256(std::string_view data) {
    Hasher h(HashAlgorithm::kSha256);
    h.Update(data);
    Sha256Digest out{};
    h.Final(out.data());
    return out;
}

Md5Digest Md5(std::string_view data) {
    Hasher h(HashAlgorithm::kMd5);
    h.Update(data);
    Md5Digest out{};
    h.Final(out.data());
    return out;
}

}  // namespace kiv::crypto
