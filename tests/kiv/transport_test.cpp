// The libcurl transport against a small in-process HTTP responder.
#include "kiv/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kiv/client.h"
#include "kiv/internal/http_trace.h"
#include "kiv/internal/request.h"
#include "kiv/util.h"
#include "mini_server.h"
#include "test_util.h"

namespace {

using namespace kiv;
using kivtest::MiniRequest;
using kivtest::MiniResponse;
using kivtest::MiniServer;

// Makes a request without body or query for the in-process server, whose port is known only once
// it exists. The path is given unescaped, such as "/a b" further down.
Request Req(const MiniServer& s, std::string method, std::string path) {
    Request r;
    r.Scheme = "http";
    r.Method = std::move(method);
    r.Host = "127.0.0.1:" + std::to_string(s.Port());
    r.Path = std::move(path);
    return r;
}

// The arguments are a threshold in KiB/s, the time taken and the bytes sent. An upload is slow
// when it took more than 500 ms and its rate is below the threshold: 102400 bytes in 1 s is
// exactly 100 KiB/s and not slow, one byte less is.
TEST(SlowDecision, Table) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    EXPECT_TRUE(IsSlowUpload(100, seconds(20), 1 << 20));   // ~52 KiB/s
    EXPECT_FALSE(IsSlowUpload(100, milliseconds(500), 1));  // 0.5 s is never slow
    EXPECT_TRUE(IsSlowUpload(100, milliseconds(501), 1));
    EXPECT_FALSE(IsSlowUpload(0, seconds(20), 1));  // threshold 0 turns it off
    EXPECT_FALSE(IsSlowUpload(-5, seconds(20), 1));
    EXPECT_FALSE(IsSlowUpload(100, seconds(1), 102400));  // exactly 100 KiB/s is not below
    EXPECT_TRUE(IsSlowUpload(100, seconds(1), 102399));
}

TEST(LogLines, FailedExchangeTexts) {
    accessLogRequest t;
    t.clientDialCost = 3;
    traceFacts f;
    f.method = "PUT";
    f.host = "b.h.example";
    f.escapedPath = "/a%20b";
    f.httpError = "connection reset";
    f.costMs = 812;
    // Takes a point in time in milliseconds, not a duration, so the start is added to the wanted
    // 812.
    t.SetSendRequestCost(t.actionStartMs + 812);
    t.SetSendRequestCost(t.actionStartMs + 999);  // set once only
    EXPECT_EQ(
        SlowLogFirstLine(t, f),
        "[kiv slow], method: PUT, host: b.h.example, request uri: /a%20b, dns cost: -1 ms, dial cost: 3 ms, tls "
        "handshake cost: -1 ms, send headers and body cost: -1 ms, wait response cost: -1 ms, request cost: 812 ms");
    EXPECT_EQ(SlowLogSecondLine(f), "[kiv slow] http error:connection reset, Cost:812 ms.");
    EXPECT_EQ(AccessLogInfoLine(f), "[kiv]  http error:connection reset, Cost:812 ms.");
    EXPECT_EQ(AccessLogDebugLine(t, f).rfind("[kiv] method: PUT, host: b.h.example, request uri: /a%20b, dns cost", 0),
              0u);
}

TEST(ProxyUrl, NeedsAScheme) {
    // The fields are host, user, password and port. The port is appended to the host; a host
    // without a scheme gives no proxy URL at all.
    EXPECT_EQ(ProxyURL(Proxy{"http://proxy.example", "", "", 3128}),
              std::optional<std::string>("http://proxy.example:3128"));
    EXPECT_EQ(ProxyURL(Proxy{"proxy.example", "", "", 3128}), std::nullopt);
    EXPECT_EQ(ProxyURL(Proxy{"", "", "", 3128}), std::nullopt);
}

TEST(Transport, RedirectIsReturnedNotFollowedAndConnectionsAreReused) {
    MiniServer s([](const MiniRequest& r) {
        if (r.target == "/moved") return MiniResponse{302, {{"Location", "/elsewhere"}}, "go away"};
        return MiniResponse{200, {{"X-Kiv-Request-Id", "rid"}}, "ok"};
    });
    DefaultTransport t(DefaultTransportConfig());
    Request req = Req(s, "GET", "/moved");
    auto r = t.RoundTrip(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 302);
    EXPECT_EQ(HeaderGet(r->Header, "Location"), "/elsewhere");
    // The body is read to its end and closed before the next request. With HTTP/1.1 a connection
    // that still holds unread bytes cannot carry another exchange, and the counts below expect a
    // single connection for all four requests.
    EXPECT_EQ(*ReadAll(*r->Body), "go away");
    r->Close();
    for (int i = 0; i < 3; ++i) {
        Request again = Req(s, "GET", "/k");
        auto ok = t.RoundTrip(Context(), again);
        ASSERT_TRUE(ok);
        EXPECT_EQ(*ReadAll(*ok->Body), "ok");
        ok->Close();
    }
    EXPECT_EQ(s.Requests().size(), 4u);
    EXPECT_EQ(s.Connections(), 1);
    EXPECT_EQ(t.IdleConnections(), 1u);
    // Nothing asks for compression or adds curl's own Accept.
    for (const auto& q : s.Requests()) {
        EXPECT_FALSE(HeaderHas(q.header, "Accept-Encoding"));
        EXPECT_FALSE(HeaderHas(q.header, "Accept"));
    }
}

TEST(Transport, BodiesStreamBothWays) {
    const std::string big(20 << 20, 'z');
    MiniServer s([&](const MiniRequest& r) {
        if (r.method == "GET") return MiniResponse{200, {}, big};
        return MiniResponse{200, {}, std::to_string(r.body.size())};
    });
    DefaultTransport t(DefaultTransportConfig());

    Request get = Req(s, "GET", "/big");
    auto r = t.RoundTrip(Context(), get);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ContentLength, static_cast<int64_t>(big.size()));
    size_t total = 0;
    // 20 MiB through a 100000-byte buffer takes at least 210 reads. A read may return less than
    // asked, so the loop adds up what it got and stops only at 0, the end of the body.
    std::vector<char> buf(100000);
    while (true) {
        auto n = r->Body->Read(buf.data(), buf.size());
        ASSERT_TRUE(n);
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, big.size());
    r->Close();

    // Unknown length: sent chunked; no Expect unless asked for.
    Request put = Req(s, "PUT", "/up");
    // ContentLength is left unset, which makes the length unknown. The server answers with the
    // number of bytes it received, so 3145728 in the reply shows that the chunks arrived complete.
    put.Content = std::make_shared<StreamReader>(std::make_shared<StringReader>(std::string(3 << 20, 'u')));
    auto p = t.RoundTrip(Context(), put);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*ReadAll(*p->Body), std::to_string(3 << 20));
    auto seen = s.Requests().back();
    EXPECT_EQ(HeaderGet(seen.header, "Transfer-Encoding"), "chunked");
    EXPECT_FALSE(HeaderHas(seen.header, "Expect"));

    Request put2 = Req(s, "PUT", "/up2");
    put2.Content = std::make_shared<StringReader>(std::string(100000, 'u'));
    put2.ContentLength = 100000;
    HeaderSet(put2.Header, "Expect", "100-continue");
    // libcurl drops a header given as a name and a colon with nothing after it, so an empty value
    // needs special handling to reach the server.
    HeaderSet(put2.Header, "X-Kiv-Meta-Empty", "");
    auto p2 = t.RoundTrip(Context(), put2);
    ASSERT_TRUE(p2) << p2.error().Text();
    seen = s.Requests().back();
    EXPECT_EQ(HeaderGet(seen.header, "Expect"), "100-continue");
    EXPECT_EQ(HeaderGet(seen.header, "Content-Length"), "100000");
    EXPECT_TRUE(HeaderHas(seen.header, "X-Kiv-Meta-Empty"));
    EXPECT_EQ(seen.body.size(), 100000u);

    Request post = Req(s, "POST", "/p");
    post.Query["uploads"] = {""};
    auto pp = t.RoundTrip(Context(), post);
    ASSERT_TRUE(pp);
    seen = s.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/p?uploads=");
    EXPECT_EQ(HeaderGet(seen.header, "Content-Length"), "0");
}

TEST(Transport, BodyReadInPiecesArrivesWholeAndAFailureAfterSomePiecesFailsTheRequest) {
    // Paced and reported bodies give at most 512 KiB per read; the transport gathers pieces into
    // its upload buffer. A failure after some pieces must still fail the request.
    class Pieces : public Reader {
    public:
        Pieces(std::string data, size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
        std::expected<size_t, Error> Read(char* buf, size_t n) override {
            // With failAt equal to the data's size, a read after the last byte fails instead of
            // reporting the end. The good case therefore also shows that the transport stops after
            // ContentLength bytes without asking again.
            if (pos_ >= failAt_) return std::unexpected(NewError("disk gone"));
            const size_t k = std::min({n, size_t{512} << 10, data_.size() - pos_});
            std::copy_n(data_.data() + pos_, k, buf);
            pos_ += k;
            return k;
        }

    private:
        std::string data_;
        size_t failAt_, pos_ = 0;
    };
    std::string data(5 << 20, '\0');
    // i * 7 alone repeats every 256 bytes. The second term shifts the pattern by one in each
    // 4096-byte block, so the second 512 KiB piece is 128 off from the first, and a piece swapped
    // with its neighbour makes the comparison fail.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    MiniServer s([&](const MiniRequest& r) { return MiniResponse{200, {}, r.body == data ? "same" : "differs"}; });
    DefaultTransport t(DefaultTransportConfig());
    struct Case {
        size_t failAt;
        bool ok;
    };
    // With full 512 KiB pieces the second case gives three of them, 1572864 bytes, and fails on
    // the fourth read. The last case fails before any byte is given.
    for (const Case c : {Case{data.size(), true}, Case{(3 << 20) / 2, false}, Case{0, false}}) {
        SCOPED_TRACE(c.failAt);
        Request put = Req(s, "PUT", "/pieces");
        put.Content = std::make_shared<Pieces>(data, c.failAt);
        put.ContentLength = static_cast<int64_t>(data.size());
        auto res = t.RoundTrip(Context(), put);
        ASSERT_EQ(res.has_value(), c.ok) << (res ? "" : res.error().Text());
        if (c.ok) {
            EXPECT_EQ(*ReadAll(*res->Body), "same");
            res->Close();
        } else {
            EXPECT_NE(res.error().Text().find("disk gone"), std::string::npos) << res.error().Text();
        }
    }
}

TEST(Transport, RefusedConnectionIsARetryableClientError) {
    // The inner scope destroys the server before the request is made, which leaves a port number
    // where nothing listens.
    int port;
    {
        MiniServer s([](const MiniRequest&) { return MiniResponse{}; });
        port = s.Port();
    }
    DefaultTransport t(DefaultTransportConfig());
    Request req;
    req.Scheme = "http";
    req.Method = "GET";
    req.Host = "127.0.0.1:" + std::to_string(port);
    req.Path = "/k";
    auto r = t.RoundTrip(Context(), req);
    ASSERT_FALSE(r);
    const auto* ce = r.error().As<KivClientError>();
    ASSERT_NE(ce, nullptr);
    EXPECT_NE(ce->Cause().As<NetworkError>(), nullptr);
    EXPECT_EQ(ce->Base().RequestUrl, "http://" + req.Host + "/k");
    // The same error gets two answers: the status code classifier allows another try after a
    // network failure, the server error classifier does not.
    EXPECT_EQ(StatusCodeClassifier().Classify(r.error()), retryAction::Retry);
    EXPECT_EQ(ServerErrorClassifier().Classify(r.error()), retryAction::NoRetry);
}

TEST(Transport, ResponseHeaderTimeoutAndCancellation) {
    MiniServer s([](const MiniRequest&) {
        // The server waits 1500 ms, longer than the 300 ms and 200 ms limits tried here, so each
        // request ends by its limit and not by an answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return MiniResponse{};
    });
    TransportConfig cfg;
    cfg.ResponseHeaderTimeout = std::chrono::milliseconds(300);
    DefaultTransport t(cfg);
    Request req = Req(s, "GET", "/slow");
    auto r = t.RoundTrip(Context(), req);
    ASSERT_FALSE(r);
    const auto* ne = r.error().As<KivClientError>()->Cause().As<NetworkError>();
    ASSERT_NE(ne, nullptr);
    EXPECT_TRUE(ne->Timeout());

    DefaultTransport t2(DefaultTransportConfig());
    Request req2 = Req(s, "GET", "/slow");
    // The limit comes from the context this time, not from the config, and the error text has to
    // name that deadline.
    auto r2 = t2.RoundTrip(Context().WithTimeout(std::chrono::milliseconds(200)), req2);
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().Text().find("context deadline exceeded"), std::string::npos);
}

TEST(Transport, SlowUploadLogAndAccessLog) {
    MiniServer s([](const MiniRequest&) {
        // 600 ms is above the 500 ms that an upload must exceed to be slow. Four bytes in that
        // time are about 7 bytes/s, far below the threshold.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return MiniResponse{200, {{"X-Kiv-Request-Id", "rid-7"}}, ""};
    });
    auto logger = std::make_shared<kivtest::RecordingLogger>();
    DefaultTransport t(DefaultTransportConfig());
    t.SetLogger(logger);

    Request put = Req(s, "PUT", "/a b");
    put.Content = std::make_shared<StringReader>("tiny");
    put.ContentLength = 4;
    put.enableSlowLog = true;
    ASSERT_TRUE(t.RoundTrip(Context(), put));
    // Exactly two lines: for a slow upload the slow log takes the place of the access log,
    // although a logger is set.
    ASSERT_EQ(logger->lines.size(), 2u);
    EXPECT_EQ(logger->lines[0].rfind("WARN [kiv slow log] requestId: rid-7, method: PUT, host: 127.0.0.1:", 0), 0u)
        << logger->lines[0];
    // The server is addressed by number, so no name is looked up and that cost stays -1. The dial
    // cost varies from run to run, so the compared text ends before its value.
    EXPECT_NE(logger->lines[0].find("request uri: /a%20b, dns cost: -1 ms, dial cost: "), std::string::npos);
    EXPECT_EQ(logger->lines[1].rfind("WARN [kiv slow log] requestId: rid-7 Response StatusCode:200, Cost:", 0), 0u);

    // A GET has no body: never slow; with a logger the access log is written.
    logger->lines.clear();
    Request get = Req(s, "GET", "/k");
    get.enableSlowLog = true;
    ASSERT_TRUE(t.RoundTrip(Context(), get));
    ASSERT_EQ(logger->lines.size(), 2u);
    EXPECT_EQ(logger->lines[0].rfind("DEBUG [kiv] requestId: rid-7 method: GET, host: ", 0), 0u) << logger->lines[0];
    EXPECT_EQ(logger->lines[1].rfind("INFO [kiv] requestId: rid-7 Response StatusCode:200, Cost:", 0), 0u);

    // Without a logger the slow log goes to standard output, and nothing else is written.
    DefaultTransport quiet(DefaultTransportConfig());
    // gtest allows one capture of standard output at a time, so each has to be ended by
    // GetCapturedStdout before the next begins.
    testing::internal::CaptureStdout();
    Request put2 = Req(s, "PUT", "/k");
    put2.Content = std::make_shared<StringReader>("tiny");
    // This put declares no ContentLength and is still reported as slow, so the decision does not
    // depend on a declared length.
    put2.enableSlowLog = true;
    ASSERT_TRUE(quiet.RoundTrip(Context(), put2));
    Request get2 = Req(s, "GET", "/k");
    ASSERT_TRUE(quiet.RoundTrip(Context(), get2));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[kiv slow log] requestId: rid-7, method: PUT", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

    // Threshold 0 turns the slow log off.
    TransportConfig off;
    off.HighLatencyLogThreshold = 0;
    DefaultTransport none(off);
    testing::internal::CaptureStdout();
    Request put3 = Req(s, "PUT", "/k");
    put3.Content = std::make_shared<StringReader>("tiny");
    put3.enableSlowLog = true;
    ASSERT_TRUE(none.RoundTrip(Context(), put3));
    // No logger is set on this transport, so a slow-log line would have appeared here.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(Transport, GoesThroughTheProxy) {
    MiniServer proxy([](const MiniRequest&) { return MiniResponse{200, {}, "via proxy"}; });
    TransportConfig cfg;
    cfg.Proxy = Proxy{"http://127.0.0.1", "user", "", proxy.Port()};
    DefaultTransport t(cfg);
    Request req;
    req.Scheme = "http";
    req.Method = "GET";
    req.Host = "bucket.kiv-proxy.test:8080";
    req.Path = "/k";
    auto r = t.RoundTrip(Context(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*ReadAll(*r->Body), "via proxy");
    auto seen = proxy.Requests().at(0);
    // An HTTP proxy gets the full URL as the request target, where a server would get only the
    // path. This machine never has to resolve the bucket's host name, since it connects only to
    // the proxy.
    EXPECT_EQ(seen.target, "http://bucket.kiv-proxy.test:8080/k");
    EXPECT_EQ(HeaderGet(seen.header, "Proxy-Authorization"), "Basic dXNlcjo=");
}

// Through a proxy every request names its host in the Host header; that header must be the host
// that was signed, whatever the endpoint's form (libcurl leaves a default port out of its own).
TEST(Transport, HostHeaderIsTheSignedHost) {
    MiniServer proxy([](const MiniRequest&) { return MiniResponse{200, {}, "ok"}; });
    TransportConfig cfg;
    cfg.Proxy = Proxy{"http://127.0.0.1", "", "", proxy.Port()};
    // All clients of the loop share this transport and its proxy, so the made-up host names need
    // no lookup and the requests are recorded in one place.
    auto transport = std::make_shared<DefaultTransport>(cfg);
    // With a host name the bucket goes in front, so kiv.example:80 becomes orv-b.kiv.example:80;
    // with an IP address the host stays unchanged. A written port is kept, and a missing one is
    // not added.
    const struct {
        std::string endpoint, host;
    } cases[] = {
        {"http://kiv.example:80", "orv-b.kiv.example:80"},  // virtual-hosted, default port written
        {"http://kiv.example", "orv-b.kiv.example"},
        {"http://kiv.example:8080", "orv-b.kiv.example:8080"},
        {"http://127.0.0.1:80", "127.0.0.1:80"},  // path style
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto client = NewClientV2(
            c.endpoint,
            {WithRegion("kiv-north-1"), WithCredentials(NewStaticCredentials("AK", "SK")), WithTransport(transport)});
        ASSERT_TRUE(client);
        GetObjectV2Input in;
        in.Bucket = "orv-b";
        in.Key = "k.txt";
        auto r = (*client)->GetObjectV2(Context(), in);
        ASSERT_TRUE(r) << r.error().Text();
        r->Content->Close();
        auto seen = proxy.Requests().back();
        EXPECT_EQ(HeaderGet(seen.header, "Host"), c.host);
        EXPECT_NE(HeaderGet(seen.header, "Authorization").find("host"), std::string::npos);  // host is signed
        // Two values would mean that libcurl's own Host line went out beside the signed one.
        EXPECT_EQ(seen.header.at("Host").size(), 1u);
    }
}

TEST(Transport, DnsCacheDropsRefusingAddresses) {
    MiniServer s([](const MiniRequest& r) { return MiniResponse{200, {}, HeaderGet(r.header, "Host")}; });
    // Declared before the transport, whose lookup holds a reference to it: the list can be filled
    // in later and outlives the transport.
    std::vector<std::string> answer;
    TransportConfig cfg;
    cfg.DNSCacheTime = std::chrono::seconds(60);
    // A kept connection would let later requests run without dialling, and the refusing address
    // might never be tried.
    cfg.MaxIdleConns = 0;  // a new connection for every request
    DefaultTransport t(cfg,
                       [&](const std::string&) -> std::expected<std::vector<std::string>, Error> { return answer; });
    const std::string host = "kiv-dns.test:" + std::to_string(s.Port());
    auto get = [&] {
        Request req;
        req.Scheme = "http";
        req.Method = "GET";
        req.Host = host;
        req.Path = "/k";
        return t.RoundTrip(Context(), req);
    };
    // 127.0.0.2 is on the loopback interface, but nothing listens there for this port.
    answer = {"127.0.0.2", "127.0.0.1"};
    EXPECT_FALSE(t.Resolver()->Cache().Get("kiv-dns.test"));
    // The test does not fix which address is dialled first, so it repeats until the refusing one
    // has been tried and dropped; 60 is only an upper bound. Each request has to succeed, even the
    // one that meets the refusal.
    for (int i = 0; i < 60; ++i) {
        auto r = get();
        ASSERT_TRUE(r) << r.error().Text();
        EXPECT_EQ(*ReadAll(*r->Body), host);
        auto cached = t.Resolver()->Cache().Get("kiv-dns.test");
        ASSERT_TRUE(cached);
        if (cached->size() == 1) break;
    }
    EXPECT_EQ(*t.Resolver()->Cache().Get("kiv-dns.test"), std::vector<std::string>{"127.0.0.1"});

    // When the last address fails the entry disappears.
    t.Resolver()->Cache().Put("kiv-dns.test", {"127.0.0.2"});
    // The lookup would still answer with both addresses, so this failure shows that the request
    // used the cached entry.
    EXPECT_FALSE(get());
    EXPECT_FALSE(t.Resolver()->Cache().Get("kiv-dns.test"));
}

}  // namespace
