// Credentials: the access key ID, its secret and an optional security token.
#pragma once

#include <memory>
#include <string>

namespace kiv {

struct Credential {
    std::string AccessKeyID;
    std::string AccessKeySecret;
    std::string SecurityToken;
};

// Gives the current credential; must allow concurrent calls.
class Credentials {
public:
    virtual ~Credentials() = default;
    virtual kiv::Credential Credential() const = 0;
};

class StaticCredentials final : public Credentials {
public:
    StaticCredentials(std::string accessKey, std::string secretKey, std::string securityToken = {})
        : accessKey_(std::move(accessKey)),
          secretKey_(std::move(secretKey)),
          securityToken_(std::move(securityToken)) {}
    kiv::Credential Credential() const override { return {accessKey_, secretKey_, securityToken_}; }

private:
    std::string accessKey_;
    std::string secretKey_;
    std::string securityToken_;
};

std::shared_ptr<StaticCredentials> NewStaticCredentials(std::string accessKeyID, std::string secret);

}  // namespace kiv
