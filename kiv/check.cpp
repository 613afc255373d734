/*
 * Checks bucket names and object keys and returns the first rule broken as an Error; an empty
 * Error, which tests false, means the names passed.
 */
#include "kiv/internal/check.h"

namespace kiv {

Error isValidBucketName(const std::string& name, bool isCustomDomain) {
    // A custom domain skips every bucket check, even for an empty name; isValidNames still checks
    // the keys.
    if (isCustomDomain) return {};
    if (name.size() < 3 || name.size() > 63) return InvalidBucketNameLength();
    for (unsigned char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return InvalidBucketNameCharacter();
    }
    if (name.front() == '-' || name.back() == '-') return InvalidBucketNameStartingOrEnding();
    return {};
}

Error isValidNames(const std::string& bucket, const std::string& key, bool isCustomDomain,
                   const std::vector<std::string>& keys) {
    if (auto err = isValidBucketName(bucket, isCustomDomain)) return err;
    if (key.empty()) return InvalidObjectNameLength();
    for (const auto& k : keys) {
        if (k.empty()) return InvalidObjectNameLength();
    }
    return {};
}

}  // namespace kiv
