// Multipart operations are members of ClientV2 (client.h); this header names their helpers.
#pragma once

#include <string>
#include <vector>

#include "kiv/type.h"

namespace kiv {

// The compact JSON body of a complete request: {"Parts":[{"PartNumber":1,"ETag":"..."},...]},
// sorted by part number.
std::string MarshalPartsToComplete(const std::vector<UploadedPartV2>& parts);

}  // namespace kiv
