#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/credential.h"
#include "kiv/upload_file.h"
#include "kiv_local_env.h"
#include "test_log.h"
#include "upload/kiv_upload.h"
#include "upload/rate_limit.h"
#include "upload/upload_listener.h"
#include "utils/time_text.h"

namespace uploadtest {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;

TEST(RateLimit, FullBucketThenRefill) {
    FakeClock clock{kClockStart};
    orv::rateLimit lim(MiB, MiB, MiB, clock);
    EXPECT_EQ(lim.Acquire(MiB), std::make_pair(true, kiv::Duration::zero()));
    // 32 KiB missing at 1 MiB/s: 31.25 ms.
    EXPECT_EQ(lim.Acquire(32768), std::make_pair(false, kiv::Duration(31250000)));
    // A second refusal counts from the same grant: shorter only by the time that passed.
    clock.Advance(10ms);
    auto [ok, wait] = lim.Acquire(32768);
    EXPECT_FALSE(ok);
    EXPECT_NEAR(static_cast<double>(wait.count()), 21250000.0, 1000.0);
    clock.Advance(wait);
    EXPECT_TRUE(lim.Acquire(32768).first);
    // The bucket never holds more than its capacity, however long it idles.
    clock.Advance(1h);
    EXPECT_TRUE(lim.Acquire(MiB).first);
    EXPECT_FALSE(lim.Acquire(1).first);
}

TEST(RateLimit, RequestAboveCapacityTakesOneBucket) {
    FakeClock clock{kClockStart};
    orv::rateLimit lim(MiB, MiB, MiB, clock);
    EXPECT_TRUE(lim.Acquire(4 * MiB).first);
    auto [ok, wait] = lim.Acquire(4 * MiB);
    EXPECT_FALSE(ok);
    EXPECT_EQ(wait, kiv::Duration(1s));
    clock.Advance(1s);
    EXPECT_TRUE(lim.Acquire(4 * MiB).first);
}

// The storage library's waits on a test's fake clock: a limiter pause moves the fake time on.
// Signatures keep the real wall clock, which the service checks.
class LibraryClock final : public platform::Clock {
public:
    explicit LibraryClock(FakeClock& clock) : clock_(clock) {}
    time_point Now() const override { return std::chrono::system_clock::now(); }
    SteadyPoint SteadyNow() const override { return SteadyPoint(clock_.Now().time_since_epoch()); }
    void Sleep(std::chrono::nanoseconds d) override { clock_.Sleep(d); }

private:
    FakeClock& clock_;
};

// Passes every call to the agent's limiter and records each grant with the fake time.
class RecordingLimiter final : public kiv::RateLimiter {
public:
    RecordingLimiter(std::shared_ptr<kiv::RateLimiter> base, FakeClock& clock)
        : base_(std::move(base)), clock_(clock) {}
    std::pair<bool, kiv::Duration> Acquire(int64_t want) override {
        auto res = base_->Acquire(want);
        if (res.first) grants.emplace_back(clock_.Now(), want);
        return res;
    }
    std::vector<std::pair<orv::Clock::time_point, int64_t>> grants;

private:
    std::shared_ptr<kiv::RateLimiter> base_;
    FakeClock& clock_;
};

TEST(UploadPacing, BodyIsReadInProgressStepsWithinTheLimit) {
    // An 8 MiB file uploaded as the agent uploads it (one 20 MiB part size, one worker, its
    // listener and limiter), with and without a limit of 1 MiB/s.
    KivLocalEnv env({"pacing"});
    testsupport::TempDir tmp("pacing");
    const auto file = tmp / "pace.bak";
    constexpr int64_t size = 8 * MiB;
    WritePatternFile(file, size, 5);
    for (const int64_t limit : {int64_t{0}, MiB}) {
        SCOPED_TRACE(limit);
        FakeClock clock{kClockStart};
        auto client = kiv::NewClientV2(
            env.Endpoint(), {kiv::WithRegion(kRegion), kiv::WithCredentials(kiv::NewStaticCredentials(kAK, kSK)),
                             kiv::WithClock(std::make_shared<LibraryClock>(clock))});
        ASSERT_TRUE(client);
        kiv::UploadFileInput in;
        in.Bucket = "pacing";
        in.Key = "pace.bak";
        in.FilePath = file.string();
        in.PartSize = orv::kUploadPartSize;
        in.TaskNum = 1;
        in.EnableCheckpoint = true;
        in.DataTransferListener = std::make_shared<orv::uploadListener>("pace.bak");
        std::shared_ptr<RecordingLimiter> limiter;
        if (limit > 0) {
            limiter =
                std::make_shared<RecordingLimiter>(std::make_shared<orv::rateLimit>(limit, limit, limit, clock), clock);
            in.RateLimiter = limiter;
        }
        const auto start = clock.Now();
        LogMark mark;
        auto out = (*client)->UploadFile(kiv::Context::Background(), in);
        ASSERT_TRUE(out) << out.error().Text();

        // One progress line per 512 KiB read.
        std::vector<std::string> progress, expected;
        for (const auto& m : mark.Messages())
            if (m.rfind("info\tfile:pace.bak, Once Read:", 0) == 0) progress.push_back(m);
        for (int64_t done = 512 * 1024; done <= size; done += 512 * 1024) {
            expected.push_back(fmt::format("info\tfile:pace.bak, Once Read:524288,ConsumerBytes/TotalBytes: {}/{}, {}%",
                                           done, size, done * 100 / size));
        }
        EXPECT_EQ(progress, expected);
        if (!limiter) continue;

        // What the reader was let through never runs ahead of a full bucket plus the rate: the
        // first MiB at once, the other seven at 1 MiB/s.
        int64_t granted = 0;
        for (const auto& [at, want] : limiter->grants) {
            granted += want;
            const double seconds = std::chrono::duration<double>(at - start).count();
            EXPECT_LE(granted, limit + static_cast<int64_t>(seconds * static_cast<double>(limit)) + 1)
                << "after " << seconds << " s";
        }
        EXPECT_GE(granted, size);
        EXPECT_GE(clock.Now() - start, 7s);
        EXPECT_LT(clock.Now() - start, 8s);
    }
}

TEST(UploadListener, Lines) {
    using T = kiv::DataTransferType;
    struct Case {
        T type;
        int64_t total, consumed, once;
        std::string line;
    };
    const Case cases[] = {
        {T::TransferStarted, 104857600, 0, 0, "Data transfer started, file:x.trn"},
        {T::TransferProgress, 104857600, 524288, 524288,
         "file:x.trn, Once Read:524288,ConsumerBytes/TotalBytes: 524288/104857600, 0%"},
        {T::TransferProgress, 104857600, 52428800, 524288,
         "file:x.trn, Once Read:524288,ConsumerBytes/TotalBytes: 52428800/104857600, 50%"},
        {T::TransferProgress, -1, 700, 300, "file:x.trn, Once Read:300,ConsumerBytes:700"},
        {T::TransferSucceeded, 1048576, 1048576, 0,
         "file:x.trn, Data Transfer Succeed, ConsumerBytes/TotalBytes: 1048576/1048576,100%"},
        {T::TransferFailed, 0, 0, 0, "file:x.trn, Data Transfer Failed"},
    };
    orv::uploadListener listener("x.trn");
    for (const Case& c : cases) {
        kiv::DataTransferStatus s;
        s.Type = c.type;
        s.TotalBytes = c.total;
        s.ConsumedBytes = c.consumed;
        s.RWOnceBytes = c.once;
        LogMark mark;
        listener.DataTransferStatusChange(s);
        EXPECT_EQ(mark.Messages(), std::vector<std::string>{"info\t" + c.line});
    }
    kiv::DataTransferStatus other;
    other.Type = static_cast<T>(9);
    LogMark mark;
    listener.DataTransferStatusChange(other);
    EXPECT_TRUE(mark.Lines().empty());
}

TEST(FormatDuration, UnitLetters) {
    using std::chrono::nanoseconds;
    const std::pair<nanoseconds, std::string> cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1500ns, "1.5\u00b5s"},
        {350ms, "350ms"},
        {1234567ns, "1.234567ms"},
        {1s, "1s"},
        {90250ms, "1m30.25s"},
        {2h, "2h0m0s"},
        {3h + 2min + 1s + 5ms, "3h2m1.005s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(orv::FormatDuration(d), text) << d.count();
}

}  // namespace
}  // namespace uploadtest
