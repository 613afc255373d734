#include <gtest/gtest.h>

#include "test_log.h"
#include "upload/kiv_upload.h"
#include "upload/rate_limit.h"
#include "upload/upload_listener.h"

namespace uploadtest {
namespace {

using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;

TEST(RateLimit, FullBucketThenRefill) {
    FakeClock clock;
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
    FakeClock clock;
    orv::rateLimit lim(MiB, MiB, MiB, clock);
    EXPECT_TRUE(lim.Acquire(4 * MiB).first);
    auto [ok, wait] = lim.Acquire(4 * MiB);
    EXPECT_FALSE(ok);
    EXPECT_EQ(wait, kiv::Duration(1s));
    clock.Advance(1s);
    EXPECT_TRUE(lim.Acquire(4 * MiB).first);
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
