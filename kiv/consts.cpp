/*
 * Holds the fixed host tables and the accepted values of enumerated input fields. The client uses
 * one table to get an endpoint from a region and a region from a host, and refuses endpoints
 * ending in an entry of the other. The validity checks compare exactly and with case, so an empty
 * string fails them.
 */
#include "kiv/consts.h"

#include <algorithm>
#include <array>

namespace kiv {

const std::map<std::string, std::string>& RegionTable() {
    // Built once, on the first call, and alive until the program ends. Callers get the same map
    // each time, so iterators from separate calls can be compared, as WithRegion does.
    static const std::map<std::string, std::string> table = {
        {"kiv-north-1", "kiv-north-1.kivstore.example"},     {"kiv-south-1", "kiv-south-1.kivstore.example"},
        {"kiv-east-1", "kiv-east-1.kivstore.example"},       {"kiv-west-1", "kiv-west-1.kivstore.example"},
        {"kiv-central-1", "kiv-central-1.kivstore.example"},
    };
    return table;
}

const std::vector<std::string>& S3CompatibleHosts() {
    static const std::vector<std::string> hosts = {
        "s3.kiv-north-1.kivstore.example",   "s3-internal.kiv-north-1.kivstore.example",
        "s3.kiv-south-1.kivstore.example",   "s3-internal.kiv-south-1.kivstore.example",
        "s3.kiv-east-1.kivstore.example",    "s3-internal.kiv-east-1.kivstore.example",
        "s3.kiv-west-1.kivstore.example",    "s3-internal.kiv-west-1.kivstore.example",
        "s3.kiv-central-1.kivstore.example", "s3-internal.kiv-central-1.kivstore.example",
    };
    return hosts;
}

namespace {
template <size_t N>
bool In(const std::array<const char*, N>& set, const std::string& v) {
    // The string on the left makes this compare text; two plain char pointers would compare
    // addresses.
    return std::any_of(set.begin(), set.end(), [&](const char* s) { return v == s; });
}
}  // namespace

bool IsValidACL(const std::string& acl) {
    // Keep the array size equal to the number of entries: a larger one leaves null pointers at the
    // end, and comparing a string with null is undefined.
    static constexpr std::array<const char*, 8> set = {"private",
                                                       "public-read",
                                                       "public-read-write",
                                                       "authenticated-read",
                                                       "bucket-owner-read",
                                                       "bucket-owner-full-control",
                                                       "log-delivery-write",
                                                       "bucket-owner-entrusted"};
    return In(set, acl);
}

bool IsValidStorageClass(const std::string& sc) {
    static constexpr std::array<const char*, 6> set = {"STANDARD",     "IA",     "ARCHIVE_FR", "INTELLIGENT_TIERING",
                                                       "COLD_ARCHIVE", "ARCHIVE"};
    return In(set, sc);
}

bool IsValidSSECAlgorithm(const std::string& alg) { return alg == "AES256" || alg == "kms"; }

}  // namespace kiv
