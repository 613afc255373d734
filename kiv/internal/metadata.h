// Object metadata read from response headers.
#pragma once

#include "kiv/type.h"

namespace kiv {

// Every field of ObjectMetaV2 from its header; an absent header gives the empty or zero value.
ObjectMetaV2 ParseObjectMeta(const HeaderMap& h, bool disableEncodingMeta);
// User metadata: "X-Kiv-Meta-" headers, key lower-cased, key and value decoded unless disabled.
std::map<std::string, std::string> ParseUserMeta(const HeaderMap& h, bool disableEncodingMeta);
std::optional<RestoreInfo> ParseRestoreInfo(const HeaderMap& h);

}  // namespace kiv
