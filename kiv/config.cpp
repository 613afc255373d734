#include "kiv/config.h"

#include <curl/curl.h>

namespace kiv {

TransportConfig DefaultTransportConfig() { return TransportConfig{}; }

std::optional<std::string> ProxyURL(const Proxy& p) {
    if (p.proxyHost.empty()) return std::nullopt;
    std::string text = p.proxyHost + ":" + std::to_string(p.proxyPort);
    if (text.find("://") == std::string::npos) return std::nullopt;
    // The text must carry a scheme; a bare host does not parse and requests go direct.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::optional<std::string> out;
    if (rc == CURLUE_OK) out = text;
    curl_url_cleanup(u);
    return out;
}

}  // namespace kiv
