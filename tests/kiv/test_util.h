// Test doubles for the storage client: a clock that never sleeps, a scripted transport and a
// logger that keeps its lines.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/client.h"
#include "kiv/transport.h"
#include "kiv/util.h"
#include "fake_clock.h"

namespace kivtest {

// The one fake clock, its monotonic time starting 1000 hours after its origin and its wall time as
// far after 2025-01-02: time moves only when someone sleeps; every sleep is recorded (Sleeps()).
class FakeClock : public testsupport::FakeClock {
public:
    FakeClock()
        : testsupport::FakeClock(std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours(1000)) {}
};

// One scripted answer: a status with headers and body, or a transport failure.
struct Scripted {
    int status = 200;
    kiv::HeaderMap headers;
    std::string body;
    bool networkFailure = false;
};

inline Scripted Status(int status, std::string body = {}, kiv::HeaderMap headers = {}) {
    return Scripted{status, std::move(headers), std::move(body), false};
}

// What the transport saw of one attempt.
struct SeenRequest {
    std::string method, url, host, path;
    kiv::HeaderMap header;
    std::optional<int64_t> contentLength;
    std::string body;  // the body as read by the transport
    bool hadBody = false;
    bool slowLog = false;
};

class FakeTransport : public kiv::Transport {
public:
    std::expected<kiv::Response, kiv::Error> RoundTrip(const kiv::Context&, kiv::Request& req) override {
        std::lock_guard lk(mu);
        SeenRequest seen{req.Method,        req.URL(), req.Host, req.Path,         req.Header,
                         req.ContentLength, {},        false,    req.enableSlowLog};
        if (req.Content) {
            seen.hadBody = true;
            auto all = kiv::ReadAll(*req.Content);
            if (!all) {
                requests.push_back(seen);
                auto cause = kiv::MakeError<kiv::NetworkError>(42, all.error().Text(), false);
                return std::unexpected(kiv::NewClientError(cause.Text(), cause, req.URL()));
            }
            seen.body = *all;
        }
        requests.push_back(seen);
        Scripted s = script.empty() ? Status(200) : script.front();
        if (!script.empty()) script.pop_front();
        if (s.networkFailure) {
            auto cause = kiv::MakeError<kiv::NetworkError>(7, "dial tcp: connection refused", false);
            return std::unexpected(kiv::NewClientError(cause.Text(), cause, req.URL()));
        }
        kiv::Response resp;
        resp.StatusCode = s.status;
        resp.Header = s.headers;
        if (!kiv::HeaderHas(resp.Header, "X-Kiv-Request-Id")) kiv::HeaderSet(resp.Header, "X-Kiv-Request-Id", "req-1");
        resp.ContentLength = static_cast<int64_t>(s.body.size());
        resp.Body = std::make_shared<kiv::StringReader>(s.body);
        resp.RequestUrl = req.URL();
        return resp;
    }

    std::mutex mu;
    std::deque<Scripted> script;
    std::vector<SeenRequest> requests;
};

class RecordingLogger : public kiv::Logger {
public:
    void Debug(std::string_view m) override { add("DEBUG", m); }
    void Info(std::string_view m) override { add("INFO", m); }
    void Warn(std::string_view m) override { add("WARN", m); }
    void Error(std::string_view m) override { add("ERROR", m); }
    void Fatal(std::string_view m) override { add("FATAL", m); }
    std::vector<std::string> lines;

private:
    void add(const char* level, std::string_view m) {
        std::lock_guard lk(mu_);
        lines.push_back(std::string(level) + " " + std::string(m));
    }
    std::mutex mu_;
};

// A client over the fake transport and clock, with credentials and region "region-1".
inline std::shared_ptr<kiv::ClientV2> FakeClient(std::shared_ptr<FakeTransport> t, std::shared_ptr<FakeClock> clock,
                                                 std::vector<kiv::ClientOption> extra = {}) {
    std::vector<kiv::ClientOption> opts = {kiv::WithRegion("region-1"),
                                           kiv::WithCredentials(kiv::NewStaticCredentials("AK", "SK")),
                                           kiv::WithTransport(t), kiv::WithClock(clock)};
    opts.insert(opts.end(), extra.begin(), extra.end());
    auto c = kiv::NewClientV2("http://127.0.0.1:9000", opts);
    return c ? *c : nullptr;
}

}  // namespace kivtest
