// Checks on bucket names and object keys, run before any request is built.
#pragma once

#include <string>
#include <vector>

#include "kiv/error.h"

namespace kiv {

// Empty on success, else one of the bucket-name errors. Skipped for a custom domain.
Error isValidBucketName(const std::string& name, bool isCustomDomain);
// The bucket check, then the key and each further key must not be empty.
Error isValidNames(const std::string& bucket, const std::string& key, bool isCustomDomain,
                   const std::vector<std::string>& keys = {});

}  // namespace kiv
