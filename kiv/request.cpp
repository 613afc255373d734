/*
 * Builds and signs requests, sends them with retries and turns unwanted statuses into errors. The
 * With methods collect settings in a requestBuilder; Build makes one signed request from them, and
 * Request passes it to a RoundTripper until an attempt succeeds or no retry is due. Each attempt
 * runs through roundTrip and the transport to checkError, whose KivServerError is what the
 * classifiers then judge. A successful response comes back with its body open, so the caller has
 * to close it.
 */
#include "kiv/internal/request.h"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/client.h"
#include "kiv/crc.h"
#include "kiv/consts.h"
#include "kiv/util.h"

namespace kiv {

namespace {

// Reads at most `limit` bytes; a read failure keeps the bytes read before it.
std::string ReadPrefix(Reader& r, size_t limit, bool& failed) {
    std::string out;
    char buf[16384];
    failed = false;
    while (out.size() < limit) {
        // The request size shrinks to what the limit still allows: with a limit of 20000, the
        // reads ask for at most 16384 and then 3616 bytes. Whatever lies beyond the limit stays
        // unread.
        auto n = r.Read(buf, std::min(sizeof(buf), limit - out.size()));
        if (!n) {
            failed = true;
            break;
        }
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

// Server errors with 429 or 500 and up qualify, so 503 does and 404 does not. Errors of another
// type give false.
bool IsRetryableServerError(const Error& err) {
    const auto* se = err.As<KivServerError>();
    return se && (se->StatusCode() >= 500 || se->StatusCode() == 429);
}

// The headers of the attempt's response, whether it succeeded or became a server error.
const HeaderMap* AttemptHeaders(const std::expected<Response, Error>& res) {
    // The returned pointer reaches into res, so it is valid only until the next attempt overwrites
    // that result.
    if (res) return &res->Header;
    if (const auto* se = res.error().As<KivServerError>(); se && se->StatusCode() != 0) return &se->Info().Header;
    return nullptr;
}

}  // namespace

retryAction StatusCodeClassifier::Classify(const Error& err) const {
    if (!err) return retryAction::NoRetry;
    if (IsRetryableServerError(err)) return retryAction::Retry;
    // A refused certificate stays refused.
    if (AsCertificateError(err)) return retryAction::NoRetry;
    // The transport wraps its failures in a client error and keeps the cause. A timeout has a
    // NetworkError as cause and is retried; a request without a host has a plain error and is not.
    if (const auto* ce = err.As<KivClientError>(); ce && ce->Cause().As<NetworkError>()) return retryAction::Retry;
    return retryAction::NoRetry;
}

// Unlike StatusCodeClassifier, this one gives up on network failures, where it is unknown whether
// the server acted on the request.
retryAction ServerErrorClassifier::Classify(const Error& err) const {
    if (!err) return retryAction::NoRetry;
    return IsRetryableServerError(err) ? retryAction::Retry : retryAction::NoRetry;
}

// Without withStatus the info carries just the request ID, leaving out status and headers;
// readOutputBody uses that form when a response was accepted but its body is unusable.
Error NewServerErrorFromResponse(const Response& resp, std::string message, bool withStatus) {
    KivError base;
    base.Message = std::move(message);
    base.RequestUrl = resp.RequestUrl;
    base.EcCode = HeaderGet(resp.Header, "X-Kiv-Ec");
    base.ReqID = HeaderGet(resp.Header, "X-Kiv-Request-Id");
    RequestInfo info;
    if (withStatus) {
        info = resp.GetRequestInfo();
    } else {
        info.RequestID = base.ReqID;
    }
    return MakeError<KivServerError>(std::move(base), std::move(info), "", "", "", "");
}

// Fits a body that began at offset 0. One handed over at offset 100 would be resent with 100 extra
// bytes in front, which is why SetUploadRetryPolicy remembers the position instead.
Error OnRetryFromStart(Request& req) {
    if (req.Content && req.Content->CanSeek()) {
        auto r = req.Content->Seek(0, Whence::Start);
        if (!r) return r.error();
    }
    return {};
}

requestBuilder::requestBuilder(const Client& client, std::string bucket, std::string object) : client_(client) {
    Bucket = std::move(bucket);
    Object = std::move(object);
    signer = client.signer;
    Scheme = client.scheme;
    Host = client.host;
    URLMode = client.urlMode;
    IsCustomDomain = client.isCustomDomain;
    DisableEncodingMeta = client.disableEncodingMeta;
    OnRetry = [](kiv::Request&) { return Error(); };
    Classifier = std::make_shared<StatusCodeClassifier>();
    Retry = client.retry;
    HeaderSet(Header, "User-Agent", client.userAgent);
    if (client.recognizer) {
        // Reads the member Object, because the parameter has been moved from by now. An empty
        // answer leaves Content-Type unset.
        if (std::string ct = client.recognizer->ContentType(Object); !ct.empty()) HeaderSet(Header, "Content-Type", ct);
    }
}

// Empty values are skipped, so optional settings can be passed without a test; an empty value
// therefore cannot clear a header set earlier.
requestBuilder& requestBuilder::WithHeader(std::string_view name, const std::string& value) {
    if (!value.empty()) HeaderSet(Header, name, value);
    return *this;
}

// Appends, so a repeated name keeps its earlier values, and unlike WithHeader it keeps an empty
// value.
requestBuilder& requestBuilder::WithQuery(const std::string& name, const std::string& value) {
    Query[name].push_back(value);
    return *this;
}

// A null hook becomes one that does nothing, because Request calls OnRetry without testing it. The
// classifier gets no such default and must not be null when the client has retry settings.
requestBuilder& requestBuilder::WithRetry(RetryHook hook, std::shared_ptr<const classifier> c) {
    OnRetry = hook ? std::move(hook) : [](kiv::Request&) { return Error(); };
    Classifier = std::move(c);
    return *this;
}

Request requestBuilder::Build(const std::string& method, ReaderPtr body) const {
    kiv::Request req;
    req.Scheme = Scheme;
    req.Method = method;
    // For bucket "b" and object "a/c", a custom domain gives path "/a/c" on the plain host, path
    // mode gives "/b/a/c", and the default puts the bucket into the host name as "b." with path
    // "/a/c".
    if (IsCustomDomain) {
        req.Host = Host;
        req.Path = "/" + Object;
    } else if (URLMode == urlModePath) {
        req.Host = Host;
        req.Path = Object.empty() ? "/" + Bucket : "/" + Bucket + "/" + Object;
    } else if (!Bucket.empty()) {
        req.Host = Bucket + "." + Host;
        req.Path = "/" + Object;
    } else {
        req.Host = Host;
        req.Path = "/";
    }
    req.Content = body;
    req.Query = Query;
    req.Header = Header;
    if (body) {
        // An explicit length wins, even a negative one. If neither source knows the length it
        // stays unset, which the transport treats like -1.
        if (ContentLength) {
            req.ContentLength = *ContentLength;
        } else if (int64_t n = TryResolveLength(body.get()); n >= 0) {
            req.ContentLength = n;
        }
    }
    // Signing comes last because the signature covers the method, host, path, query and headers
    // set above. Returned headers replace those of the same name.
    if (signer) {
        for (auto& [name, values] : signer->SignHeader(req)) req.Header[name] = values;
    }
    return req;
}

// Makes one first attempt and at most one retry per backoff entry. With waits of 1s and 2s,
// failures at k=1 and k=2 sleep and resend, and k=3 ends the loop after three attempts. The
// request is built and signed once, so what the hook changes in it carries over to later attempts.
std::expected<Response, Error> requestBuilder::Request(const Context& ctx, const std::string& method, ReaderPtr body,
                                                       const RoundTripper& rt) const {
    kiv::Request req = Build(method, std::move(body));
    AttemptObserver* observer = client_.attemptObserver.get();
    const std::vector<Duration> none;
    const auto& backoff = Retry ? Retry->backoff : none;
    int64_t retryAfter = -1;
    std::expected<Response, Error> last = std::unexpected(Error());

    auto attempt = [&](size_t k) {
        if (k > 0) {
            // Added after signing; the name does not start with "x-kiv", so the default header
            // filter leaves it out of the signature.
            HeaderSet(req.Header, "x-sdk-retry-count", fmt::format("attempt={}; max={}", k, backoff.size()));
            // A failed hook takes the place of the attempt's result and goes through the
            // classifier like any other error; nothing is sent.
            if (Error err = OnRetry(req)) {
                last = std::unexpected(err);
                return;
            }
        }
        last = rt(ctx, req);
        if (const HeaderMap* h = AttemptHeaders(last)) {
            if (auto ra = ParseInt64(HeaderGet(*h, "Retry-After"))) retryAfter = *ra;
        }
    };

    attempt(0);
    Clock& clock = *client_.clock;
    for (size_t k = 1;; ++k) {
        if (last) {
            if (observer) observer->Succeeded(Host);
            break;
        }
        std::optional<Duration> next;
        if (Retry && k <= backoff.size() && Classifier->Classify(last.error()) == retryAction::Retry && !ctx.Err()) {
            Duration wait = backoff[k - 1];
            // The server can lengthen a wait but not shorten it: "Retry-After: 5" turns a 1s
            // backoff into 5s and leaves one of 10s alone, both subject to the MaxRetryAfter cap
            // below.
            if (retryAfter >= 0 && std::chrono::seconds(retryAfter) > wait)
                wait = std::chrono::seconds(std::min<int64_t>(retryAfter, 3600));
            wait = std::min<Duration>(wait, MaxRetryAfter);
            const auto d = ctx.Deadline();
            // If the wait would end after the deadline, the last error is returned now instead of
            // after a useless sleep.
            if (!d || *d >= clock.SteadyNow() + std::chrono::duration_cast<Clock::SteadyPoint::duration>(wait))
                next = wait;
        }
        if (observer)
            observer->Failed(AttemptFailure{method, Bucket, Object, Host, static_cast<int>(k),
                                            static_cast<int>(backoff.size()) + 1, last.error(), next});
        if (!next) break;
        clock.Sleep(*next);
        attempt(k);
    }
    return last;
}

// A transport failure passes through unchanged, and an accepted response keeps its body open.
// Other responses become a KivServerError, so classifiers have one type to look for.
std::expected<Response, Error> checkError(std::expected<Response, Error> res, bool readBody, int expected,
                                          const std::vector<int>& accepted) {
    if (!res) return res;
    Response resp = std::move(*res);
    if (resp.StatusCode == expected || std::find(accepted.begin(), accepted.end(), resp.StatusCode) != accepted.end()) {
        return resp;
    }

    KivError base;
    base.RequestUrl = resp.RequestUrl;
    base.EcCode = HeaderGet(resp.Header, "X-Kiv-Ec");
    base.ReqID = HeaderGet(resp.Header, "X-Kiv-Request-Id");
    RequestInfo info = resp.GetRequestInfo();
    Error err;

    if (readBody && resp.StatusCode >= 400 && resp.Body) {
        bool failed = false;
        std::string data = ReadPrefix(*resp.Body, MaxErrorBodyBytes, failed);
        ServiceError se;
        // Bytes that arrived before a read failure are still decoded; only a failure with nothing
        // read is reported as an empty body.
        if (failed && data.empty()) {
            base.Message = "kiv: server returned an empty body";
            err = MakeError<KivServerError>(std::move(base), std::move(info), "", "", "", "");
        } else if (DecodeServiceError(data, se)) {
            base.Message = se.Message;
            err = MakeError<KivServerError>(std::move(base), std::move(info), se.Code, se.HostID, se.Resource, se.EC);
        } else {
            base.Message = "kiv: server returned an invalid body";
            err = MakeError<KivServerError>(std::move(base), std::move(info), "", "", "", "");
        }
    } else {
        // Reached for HEAD, for a missing body and for statuses below 400, such as 204 where 200
        // was expected. The message names the status, and a decodable body adds its details.
        std::string text;
        std::optional<ServiceError> decoded;
        if (readBody && resp.Body) {
            bool failed = false;
            text = ReadPrefix(*resp.Body, MaxErrorBodyBytes, failed);
            ServiceError se;
            if (!text.empty() && DecodeServiceError(text, se)) decoded = se;
        }
        std::vector<int> codes{expected};
        codes.insert(codes.end(), accepted.begin(), accepted.end());
        UnexpectedStatusCodeError use(resp.StatusCode, codes, base.ReqID, text, decoded);
        base.Message = use.Text();
        err = MakeError<KivServerError>(std::move(base), std::move(info), decoded ? decoded->Code : "",
                                        decoded ? decoded->HostID : "", decoded ? decoded->Resource : "",
                                        decoded ? decoded->EC : "");
    }
    // The caller receives just the error, so the connection has to be let go here.
    resp.Close();
    return std::unexpected(err);
}

std::expected<Response, Error> roundTrip(const Client& c, const Context& ctx, Request& req, int expected,
                                         const std::vector<int>& accepted) {
    if (!c.transport) return std::unexpected(NewClientError("kiv: no transport"));
    // An answer to HEAD has no body, so none is read for its error.
    return checkError(c.transport->RoundTrip(ctx, req), req.Method != "HEAD", expected, accepted);
}

RoundTripper roundTripper(const Client& c, int expected, std::vector<int> accepted) {
    // The client is captured by reference and must outlive the returned function; the status codes
    // are copied.
    return [&c, expected, accepted](const Context& ctx, Request& req) {
        return roundTrip(c, ctx, req, expected, accepted);
    };
}

RoundTripper roundTripperWithSlowLog(const Client& c, int expected, std::vector<int> accepted) {
    return [&c, expected, accepted](const Context& ctx, Request& req) {
        // Makes the transport count the body bytes it sends and record timings for its slow-upload
        // test.
        req.enableSlowLog = true;
        return roundTrip(c, ctx, req, expected, accepted);
    };
}

// Returns the body untrimmed, but treats a missing or all-whitespace one as an error. Closing the
// response is left to the caller.
std::expected<std::string, Error> readOutputBody(Response& resp) {
    if (!resp.Body) return std::unexpected(NewServerErrorFromResponse(resp, "server returns empty result", false));
    auto data = ReadAll(*resp.Body, MaxResultBodyBytes);
    if (!data && data.error().Is(BodyTooLarge())) {
        return std::unexpected(NewServerErrorFromResponse(
            resp,
            fmt::format("kiv: response body larger than {} bytes, the most a result may hold", MaxResultBodyBytes),
            false));
    }
    if (!data) return std::unexpected(NewServerErrorFromResponse(resp, "kiv: unmarshal response body failed.", false));
    if (TrimSpace(*data).empty()) {
        return std::unexpected(NewServerErrorFromResponse(resp, "server returns empty result", false));
    }
    return data;
}

// Call this after the whole body has been sent, as the digest must have seen every byte. No
// checksum from the server or no digest skips the check, while a malformed checksum is an error.
Error CheckCrc64(const Response& resp, const Crc64Digest* digest) {
    std::string header = HeaderGet(resp.Header, "X-Kiv-Hash-Crc64ecma");
    if (header.empty() || digest == nullptr) return {};
    auto server = ParseUint64(header);
    if (!server) return NewServerErrorFromResponse(resp, "kiv: server returned invalid crc");
    if (*server != digest->Sum64()) {
        return NewServerErrorFromResponse(
            resp, fmt::format("kiv: crc64 check failed, expected:{}, in fact:{}", *server, digest->Sum64()));
    }
    return {};
}

}  // namespace kiv
