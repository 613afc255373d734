// The retry loop: backoff waits, retry-count header, Retry-After, deadlines, classifiers and
// rewinding of upload bodies. Time is a fake clock: nothing really sleeps.
#include <gtest/gtest.h>

#include "kiv/client.h"
#include "kiv/internal/request.h"
#include "kiv/util.h"
#include "test_util.h"

namespace {

using namespace kiv;
using kivtest::FakeClient;
using kivtest::FakeClock;
using kivtest::FakeTransport;
using kivtest::Scripted;
using kivtest::Status;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Members are initialised in declaration order, and the client is built from the transport and the
// clock, so it must stay below them. Ten retries leave room to watch the backoff grow well past
// the default of three.
struct RetryFixture : ::testing::Test {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<ClientV2> client = FakeClient(transport, clock, {WithMaxRetryCount(10)});

    GetObjectV2Input Get() {
        GetObjectV2Input in;
        in.Bucket = "bkt";
        in.Key = "obj.txt";
        return in;
    }
    static HeaderMap RetryAfter(const std::string& v) {
        HeaderMap h;
        HeaderSet(h, "Retry-After", v);
        return h;
    }
    // The context shares the client's fake clock, so a deadline set on it is measured against the
    // same time that the recorded waits advance.
    Context Ctx() const { return Context().WithClock(clock); }
};

TEST_F(RetryFixture, ThreeUnavailableThenSuccess) {
    transport->script = {Status(503), Status(503), Status(503), Status(200, "data")};
    auto r = client->GetObjectV2(Ctx(), Get());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*ReadAll(*r->Content), "data");
    ASSERT_EQ(transport->requests.size(), 4u);
    // The first attempt carries no counter; numbering starts with the first retry.
    EXPECT_FALSE(HeaderHas(transport->requests[0].header, "X-Sdk-Retry-Count"));
    EXPECT_EQ(HeaderGet(transport->requests[1].header, "X-Sdk-Retry-Count"), "attempt=1; max=10");
    EXPECT_EQ(HeaderGet(transport->requests[2].header, "X-Sdk-Retry-Count"), "attempt=2; max=10");
    EXPECT_EQ(HeaderGet(transport->requests[3].header, "X-Sdk-Retry-Count"), "attempt=3; max=10");
    // The wait doubles from 100 ms, and there is one wait per gap: four requests, three waits.
    EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{milliseconds(100), milliseconds(200), milliseconds(400)}));
    // Signed once: every attempt carries the first attempt's date and signature.
    for (const auto& req : transport->requests) {
        // The retry counter changes between attempts while the signature does not, so it must stay
        // outside the signed headers.
        EXPECT_EQ(HeaderGet(req.header, "Authorization"), HeaderGet(transport->requests[0].header, "Authorization"));
        EXPECT_EQ(HeaderGet(req.header, "X-Kiv-Date"), HeaderGet(transport->requests[0].header, "X-Kiv-Date"));
    }
}

TEST_F(RetryFixture, GivesUpAfterTheBackoffListWithTheLastError) {
    auto c3 = FakeClient(transport, clock);  // default: 3 retries
    // Five failures are scripted but one attempt plus three retries uses four, so a retry too many
    // would show up in the request count and not be masked by a default reply.
    for (int i = 0; i < 5; ++i) transport->script.push_back(Status(500, R"({"Code":"InternalError","Message":"m"})"));
    auto r = c3->GetObjectV2(Ctx(), Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 4u);
    EXPECT_EQ(r.error().As<KivServerError>()->Code(), "InternalError");
    EXPECT_EQ(HeaderGet(transport->requests[3].header, "X-Sdk-Retry-Count"), "attempt=3; max=3");
}

// The wait is the larger of the backoff and the last numeric Retry-After, held to 60 s at most. A
// reply without the header does not reset it, and a newer number replaces it.
TEST_F(RetryFixture, RetryAfterCarriesOverAndIsCapped) {
    transport->script = {
        Status(429, "", RetryAfter("5")),    Status(503), Status(503), Status(503, "", RetryAfter("120")),
        Status(503, "", RetryAfter("soon")), Status(200)};
    auto r = client->GetObjectV2(Ctx(), Get());
    ASSERT_TRUE(r) << r.error().Text();
    // 5 s beats 0.1/0.2/0.4 s and carries over; then 0.8 s < 120 s capped to 60 s; a non-number
    // leaves 120 in force (still 60 s).
    EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{seconds(5), seconds(5), seconds(5), seconds(60), seconds(60)}));
}

TEST_F(RetryFixture, BackoffLongerThanRetryAfterWins) {
    auto many = FakeClient(transport, clock, {WithMaxRetryCount(10)});
    transport->script = {
        Status(503, "", RetryAfter("1")), Status(503), Status(503), Status(503), Status(503), Status(503), Status(200)};
    ASSERT_TRUE(many->GetObjectV2(Ctx(), Get()));
    // The first four backoffs, 0.1, 0.2, 0.4 and 0.8 s, are below the server's 1 s and are raised
    // to it. From 1.6 s on the backoff is larger and is used as it is.
    EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{seconds(1), seconds(1), seconds(1), seconds(1),
                                                      milliseconds(1600), milliseconds(3200)}));
}

TEST_F(RetryFixture, DeadlineStopsBeforeAWaitThatWouldPassIt) {
    // Eleven replies cover the first attempt and all ten retries, so stopping at five requests can
    // be due to the deadline alone.
    for (int i = 0; i < 11; ++i) transport->script.push_back(Status(503));
    // Waits 0.1+0.2+0.4+0.8 = 1.5 s fit in 3 s; the next, 1.6 s, would end at 3.1 s.
    auto r = client->GetObjectV2(Ctx().WithTimeout(seconds(3)), Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 5u);
    EXPECT_EQ(clock->Sleeps().size(), 4u);
    // The caller gets the last server error, not a timeout error, so the reason for the retries is
    // not lost.
    EXPECT_EQ(r.error().As<KivServerError>()->StatusCode(), 503);
}

// The context is cancelled before the call, yet one request is still sent. Cancellation takes
// effect before the first wait, which is why no sleep is recorded.
TEST_F(RetryFixture, CancelledContextStopsRetrying) {
    transport->script = {Status(503), Status(200)};
    auto [ctx, cancel] = Ctx().WithCancel();
    cancel();
    auto r = client->GetObjectV2(ctx, Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 1u);
    EXPECT_TRUE(clock->Sleeps().empty());
}

TEST_F(RetryFixture, NotFoundAndForbiddenAreNotRetried) {
    // The 200 behind the failure is a trap: a retry would consume it and turn the expected error
    // into a success.
    transport->script = {Status(404, R"({"Code":"NoSuchKey","Message":"The specified key does not exist."})"),
                         Status(200)};
    auto r = client->GetObjectV2(Ctx(), Get());
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 1u);
    EXPECT_NE(r.error().Text().find("The specified key does not exist"), std::string::npos);
}

TEST(Classifiers, WhatEachRetries) {
    // Builds a server error that differs only in its status, since that is what the classifiers
    // decide on.
    auto server = [](int status) {
        RequestInfo info;
        info.StatusCode = status;
        return MakeError<KivServerError>(KivError{"m", "", "", ""}, info, "", "", "", "");
    };
    Error network = NewClientError("refused", MakeError<NetworkError>(7, "refused", false));
    Error plainClient = InvalidPartNumber();
    Error decodeError = server(0);  // output decoding: no status
    // The two expectation columns differ in the network row alone: StatusCodeClassifier retries a
    // failure that produced no response, ServerErrorClassifier does not.
    struct Case {
        const char* name;
        Error err;
        retryAction statusCode, serverError;
    } cases[] = {
        {"none", Error(), retryAction::NoRetry, retryAction::NoRetry},
        {"500", server(500), retryAction::Retry, retryAction::Retry},
        {"503", server(503), retryAction::Retry, retryAction::Retry},
        {"429", server(429), retryAction::Retry, retryAction::Retry},
        {"404", server(404), retryAction::NoRetry, retryAction::NoRetry},
        {"403", server(403), retryAction::NoRetry, retryAction::NoRetry},
        {"network", network, retryAction::Retry, retryAction::NoRetry},
        {"client", plainClient, retryAction::NoRetry, retryAction::NoRetry},
        {"decode", decodeError, retryAction::NoRetry, retryAction::NoRetry},
        {"plain", NewError("x"), retryAction::NoRetry, retryAction::NoRetry},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusCodeClassifier().Classify(c.err), c.statusCode) << c.name;
        EXPECT_EQ(ServerErrorClassifier().Classify(c.err), c.serverError) << c.name;
        // Checked against the same table, so even a 503 or a network failure must not be retried
        // here.
        EXPECT_EQ(NoRetryClassifier().Classify(c.err), retryAction::NoRetry) << c.name;
    }
}

// Repeating a read is harmless, but after a network failure the server may already have handled
// the create, and a second one could open another upload.
TEST_F(RetryFixture, NetworkFailureIsRetriedForReadsButNotForCreate) {
    Scripted fail;
    fail.networkFailure = true;
    transport->script = {fail, Status(200, "x")};
    ASSERT_TRUE(client->GetObjectV2(Ctx(), Get()));
    EXPECT_EQ(transport->requests.size(), 2u);

    transport->requests.clear();
    // The success is scripted to expose a wrong retry; with one attempt it stays unused.
    transport->script = {fail, Status(200, R"({"UploadId":"u"})")};
    CreateMultipartUploadV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    auto r = client->CreateMultipartUploadV2(Ctx(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 1u);
    EXPECT_NE(r.error().As<KivClientError>(), nullptr);
}

TEST_F(RetryFixture, SeekableUploadIsRewoundAndResentWhole) {
    transport->script = {Status(503), Status(200)};
    PutObjectV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    auto body = std::make_shared<StringReader>("PREFIXpayload");
    char skip[6];
    ASSERT_EQ(*body->Read(skip, 6), 6u);  // the body starts mid-stream; retries rewind to here
    in.Content = body;
    ASSERT_TRUE(client->PutObjectV2(Ctx(), in));
    ASSERT_EQ(transport->requests.size(), 2u);
    // Rewinding to position 0 would resend "PREFIXpayload", and not rewinding would send nothing
    // the second time, so equal bodies rule out both.
    EXPECT_EQ(transport->requests[0].body, "payload");
    EXPECT_EQ(transport->requests[1].body, "payload");
}

TEST_F(RetryFixture, UnseekableUploadIsSentOnce) {
    transport->script = {Status(503), Status(200)};
    PutObjectV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    // StreamReader offers no way back to the start, so a retry could send only what is left of the
    // body. The 503 is therefore returned even though it is normally retryable and ten retries are
    // allowed.
    in.Content = std::make_shared<StreamReader>(std::make_shared<StringReader>("payload"));
    auto r = client->PutObjectV2(Ctx(), in);
    ASSERT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 1u);

    // Part uploads follow the same rule, checked again with a new stream and a cleared record.
    transport->requests.clear();
    transport->script = {Status(503), Status(200)};
    UploadPartV2Input part;
    part.Bucket = "bkt";
    part.Key = "k";
    part.UploadID = "u";
    part.PartNumber = 1;
    part.Content = std::make_shared<StreamReader>(std::make_shared<StringReader>("payload"));
    ASSERT_FALSE(client->UploadPartV2(Ctx(), part));
    EXPECT_EQ(transport->requests.size(), 1u);
}

TEST_F(RetryFixture, CompleteResendsTheSameJsonBody) {
    transport->script = {Status(500), Status(200, "{}")};
    CompleteMultipartUploadV2Input in;
    in.Bucket = "bkt";
    in.Key = "k";
    in.UploadID = "u";
    in.Parts = {{1, "\"e\"", {}, 0}};
    ASSERT_TRUE(client->CompleteMultipartUploadV2(Ctx(), in));
    ASSERT_EQ(transport->requests.size(), 2u);
    EXPECT_EQ(transport->requests[1].body, transport->requests[0].body);
    // Two empty bodies would also compare equal, so this proves that the JSON was really sent
    // again.
    EXPECT_FALSE(transport->requests[1].body.empty());
}

TEST_F(RetryFixture, NoRetryerMeansOneAttempt) {
    transport->script = {Status(503), Status(200)};
    requestBuilder b(client->GetClient(), "bkt", "k");
    // The builder is driven directly because this removes the retry policy from a single request.
    // The 503 then comes back at once, although the client itself allows ten retries.
    b.Retry = nullptr;
    auto r = b.Request(Ctx(), "GET", nullptr, roundTripper(client->GetClient(), 200));
    EXPECT_FALSE(r);
    EXPECT_EQ(transport->requests.size(), 1u);
}

}  // namespace
