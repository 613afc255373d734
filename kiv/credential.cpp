/*
 * Builds shared static credentials from a key pair, leaving the security token empty.
 */
#include "kiv/credential.h"

namespace kiv {

std::shared_ptr<StaticCredentials> NewStaticCredentials(std::string accessKeyID, std::string secret) {
    return std::make_shared<StaticCredentials>(std::move(accessKeyID), std::move(secret));
}

}  // namespace kiv
