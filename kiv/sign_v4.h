// Request signing of the "KIV4-HMAC-SHA256" scheme: canonical request, string to sign, derived
// signing key and the Authorization header.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/credential.h"
#include "kiv/transport.h"
#include "kiv/type.h"

namespace kiv {

// Opens both the string to sign and the Authorization value, so the two agree.
inline constexpr const char* kSignPrefix = "KIV4-HMAC-SHA256";
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One header or query parameter with its values in order; Sign sorts lists of these by Key.
struct KV {
    std::string Key;
    std::vector<std::string> Values;
};
using KVs = std::vector<KV>;

// Input of the key derivation. Date is the eight-digit day, not the full signing time.
struct SigningKeyInfo {
    std::string Date;
    std::string Region;
    kiv::Credential Credential;
};

// requestBuilder::Build calls this once the rest of the request is set and writes the returned
// headers over those of the same name.
class Signer {
public:
    virtual ~Signer() = default;
    // The headers to add to the request.
    virtual HeaderMap SignHeader(const Request& req) const = 0;
};

// Everything one signing computes (the secret-derived values stay inside).
struct SignResult {
    std::string CanonicalRequest;
    std::string StringToSign;
    // Lowercase names joined by semicolons, in the order of the canonical text.
    std::string SignedHeaders;
    HeaderMap Headers;
};

using SigningHeaderFilter = std::function<bool(std::string_view lowerName, bool isQuery)>;
using SigningQueryFilter = std::function<bool(std::string_view lowerName)>;

bool defaultSigningHeaderV4(std::string_view lowerName, bool isQuery);
bool defaultSigningQueryV4(std::string_view lowerName);
Time UTCNow();

// The setters take no lock, so finish them before threads share the signer. Sign calls the stored
// functions untested, and an empty std::function would throw.
class SignV4 final : public Signer {
public:
    SignV4(std::shared_ptr<Credentials> credentials, std::string region);

    HeaderMap SignHeader(const Request& req) const override { return Sign(req).Headers; }
    SignResult Sign(const Request& req) const;

    void SetNow(std::function<Time()> now) { now_ = std::move(now); }
    void SetLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
    void SetSigningHeader(SigningHeaderFilter f) { signingHeader_ = std::move(f); }
    void SetSigningQuery(SigningQueryFilter f) { signingQuery_ = std::move(f); }

private:
    // Must not be null; Sign asks it for the current credential each time, so a changed one
    // applies from the next request.
    std::shared_ptr<Credentials> credentials_;
    // Enters both the derived key and the scope.
    std::string region_;
    SigningHeaderFilter signingHeader_ = defaultSigningHeaderV4;
    SigningQueryFilter signingQuery_ = defaultSigningQueryV4;
    std::function<Time()> now_ = UTCNow;
    // Has no default here; the constructor sets it to SigningKey.
    std::function<std::array<unsigned char, 32>(const SigningKeyInfo&)> signingKey_;
    // May be null, which turns the debug output off.
    std::shared_ptr<Logger> logger_;
};

std::array<unsigned char, 32> SigningKey(const SigningKeyInfo& info);
std::string URIEncode(std::string_view s, bool encodeSlash);
std::string HexSHA256(std::string_view data);
std::array<unsigned char, 32> HmacSHA256(std::string_view key, std::string_view data);
// Signing-time texts: "20250102T030405Z" and "20250102".
std::string SigningDateTime(Time t);

}  // namespace kiv
