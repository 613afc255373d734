// Failed storage attempts as the operator sees them: one console line each, repeats of a cause
// folded to one line a minute with a count, a line when the storage answers again, and the
// changes of the storage's health.
#include <gtest/gtest.h>

#include "fake_clock.h"
#include "kiv/error.h"
#include "scoped_tz.h"
#include "upload/storage_attempts.h"
#include "upload/storage_error.h"

namespace {

using namespace std::chrono_literals;
using orv::StorageAttempts;
using orv::StorageHealth;
using testsupport::FakeClock;

kiv::Error refused() {
    return kiv::NewClientError("kiv: request failed",
                               kiv::MakeError<kiv::NetworkError>(
                                   7, "Get \"http://127.0.0.1:9/b/orv_cmd.txt\": Couldn't connect to server", false));
}

kiv::Error serverError(int status, const std::string& code, const std::string& message) {
    kiv::KivError base;
    base.Message = message;
    base.RequestUrl = "http://127.0.0.1:9/b/k";
    base.ReqID = "req-123";
    kiv::RequestInfo info;
    info.StatusCode = status;
    info.RequestID = "req-123";
    return kiv::MakeError<kiv::KivServerError>(base, info, code, "", "", "");
}

kiv::AttemptFailure attempt(kiv::Error err, int n, std::optional<kiv::Duration> next = 100ms) {
    return kiv::AttemptFailure{"GET", "b", "orv_cmd.txt", "127.0.0.1:9", n, 11, std::move(err), next};
}

struct Watch {
    testsupport::ScopedTz tz{"UTC0"};
    FakeClock clock{std::chrono::system_clock::from_time_t(1766037600)};  // 2025-12-18 06:00:00 UTC
    std::vector<std::string> lines;
    std::vector<StorageHealth> changes;
    StorageAttempts attempts{clock, [this](const std::string& l) { lines.push_back(l); }};
    Watch() {
        attempts.SetHealthListener([this](const StorageHealth& h) { changes.push_back(h); });
    }
};

TEST(StorageAttemptsTest, CausesAreShortAndFreeOfRequestDetails) {
    struct Case {
        kiv::Error err;
        std::string cause;
        bool answer;
    } cases[] = {
        {refused(), "Couldn't connect to server", false},
        {serverError(403, "SignatureDoesNotMatch", "The request signature does not match."),
         "403 SignatureDoesNotMatch: The request signature does not match.", false},
        {serverError(404, "NoSuchBucket", "The specified bucket does not exist."),
         "404 NoSuchBucket: The specified bucket does not exist.", false},
        {serverError(503, "ServiceUnavailable", "Try later."), "503 ServiceUnavailable: Try later.", false},
        {serverError(404, "NoSuchKey", "The specified key does not exist."),
         "404 NoSuchKey: The specified key does not exist.", true},
        {serverError(416, "InvalidRange", "The requested range is not satisfiable."),
         "416 InvalidRange: The requested range is not satisfiable.", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StorageAttempts::CauseOf(c.err), c.cause);
        EXPECT_EQ(orv::IsObjectAbsent(c.err), c.answer) << c.cause;
        EXPECT_EQ(StorageAttempts::CauseOf(c.err).find("req-123"), std::string::npos);
    }
}

TEST(StorageAttemptsTest, RepeatsOfACauseAreFoldedToOneLineAMinuteWithACount) {
    Watch w;
    w.attempts.Failed(attempt(refused(), 1));
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_EQ(w.lines[0],
              "storage request failed: GET b/orv_cmd.txt at 127.0.0.1:9: Couldn't connect to server; attempt 1 of 11, "
              "next attempt in 0.1 s");
    // Nine more within the minute: no line. Another cause is shown at once.
    for (int i = 2; i <= 10; ++i) {
        w.clock.Sleep(5s);
        w.attempts.Failed(attempt(refused(), i, 25600ms));
    }
    w.attempts.Failed(attempt(serverError(503, "ServiceUnavailable", "Try later."), 1));
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_NE(w.lines[1].find("503 ServiceUnavailable"), std::string::npos);
    // A minute after the first line the next one comes, counting those left out.
    w.clock.Sleep(20s);
    w.attempts.Failed(attempt(refused(), 11, std::nullopt));
    ASSERT_EQ(w.lines.size(), 3u);
    EXPECT_EQ(w.lines[2],
              "storage request failed: GET b/orv_cmd.txt at 127.0.0.1:9: Couldn't connect to server; attempt 11 of 11, "
              "no further attempt of this request; 9 more like it since 06:00:00");
    // The agent's own retry of the whole operation names the last cause and its next try.
    w.attempts.OperationRetry("read of orv_cmd.txt", 2, 10, 5s);
    ASSERT_EQ(w.lines.size(), 4u);
    EXPECT_EQ(w.lines[3],
              "storage operation failed: read of orv_cmd.txt at 127.0.0.1:9: Couldn't connect to server; the agent "
              "tries again in 5.0 s, try 2 of 10");
    // An answer ends the failures with one line.
    w.attempts.Succeeded("127.0.0.1:9");
    ASSERT_EQ(w.lines.size(), 5u);
    EXPECT_EQ(w.lines[4], "storage answers again at 127.0.0.1:9, after 12 failed attempts since 06:00:00");
    w.attempts.Succeeded("127.0.0.1:9");
    EXPECT_EQ(w.lines.size(), 5u);
}

TEST(StorageAttemptsTest, HealthChangesAreHandedOnOnceEach) {
    Watch w;
    w.attempts.Failed(attempt(serverError(404, "NoSuchKey", "absent"), 1));  // an answer
    w.attempts.Failed(attempt(refused(), 1));
    w.clock.Sleep(3s);
    w.attempts.Failed(attempt(refused(), 2));
    w.attempts.Succeeded("127.0.0.1:9");
    ASSERT_EQ(w.changes.size(), 3u);
    EXPECT_TRUE(w.changes[0].reachable);
    EXPECT_FALSE(w.changes[1].reachable);
    EXPECT_EQ(w.changes[1].cause, "Couldn't connect to server");
    EXPECT_EQ(w.changes[1].since, std::chrono::system_clock::from_time_t(1766037600));
    EXPECT_TRUE(w.changes[2].reachable);
    EXPECT_EQ(w.changes[2].since, std::chrono::system_clock::from_time_t(1766037603));
    // The absent object was an answer: no console line for it.
    EXPECT_EQ(w.lines.size(), 2u);
}

}  // namespace
