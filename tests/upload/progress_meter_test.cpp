// The console progress of an upload: rate window, time left, resumed bytes, byte formatting, and
// the cadence of its output (in place on a terminal, plain lines elsewhere).
#include "upload/progress_meter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_log.h"
#include "upload/console_progress.h"

namespace uploadtest {
namespace {

using namespace std::chrono_literals;
using orv::ProgressMeter;
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1048576;

// Feeds the meter `bytesPerSecond` in 512 KiB reads for `secs` seconds, as the library reports them.
void feed(FakeClock& clock, ProgressMeter& m, int64_t& consumed, int64_t bytesPerSecond, int secs) {
    const int64_t piece = 512 * KiB;
    const auto step = std::chrono::nanoseconds(1000000000LL * piece / bytesPerSecond);
    const int64_t pieces = bytesPerSecond * secs / piece;
    for (int64_t i = 0; i < pieces; ++i) {
        clock.Advance(step);
        consumed += piece;
        m.Update(consumed, piece);
    }
}

TEST(ProgressMeter, RateIsTakenOverTheLastSeconds) {
    FakeClock clock{kClockStart};
    ProgressMeter m(clock);
    m.Start(100 * MiB);
    int64_t consumed = 0;
    // Nothing to say about the rate before two seconds of reading.
    feed(clock, m, consumed, MiB, 1);
    EXPECT_FALSE(m.Snapshot().rate);
    EXPECT_FALSE(m.Snapshot().eta);
    feed(clock, m, consumed, MiB, 19);
    auto s = m.Snapshot();
    ASSERT_TRUE(s.rate);
    EXPECT_DOUBLE_EQ(*s.rate, 1.0 * MiB);
    EXPECT_EQ(s.done, 20 * MiB);
    EXPECT_EQ(s.percent, 20);
    EXPECT_EQ(s.eta, 80s);
    // Twice as fast for ten seconds: the window forgets the slower past.
    feed(clock, m, consumed, 2 * MiB, 10);
    s = m.Snapshot();
    EXPECT_DOUBLE_EQ(*s.rate, 2.0 * MiB);
    EXPECT_EQ(s.eta, 30s);  // 60 MiB left
    // A stall: the rate falls as time passes without bytes, and with none there is no time left.
    clock.Advance(5s);
    EXPECT_NEAR(*m.Snapshot().rate, 1.0 * MiB, 0.11 * MiB);
    clock.Advance(10s);
    EXPECT_DOUBLE_EQ(*m.Snapshot().rate, 0.0);
    EXPECT_FALSE(m.Snapshot().eta);
}

TEST(ProgressMeter, BytesOfEarlierAttemptsCountForPercentNotForRate) {
    FakeClock clock{kClockStart};
    ProgressMeter m(clock);
    m.Start(100 * MiB);
    // Parts of 60 MiB were finished by an earlier attempt; this one reads at 1 MiB/s.
    int64_t consumed = 60 * MiB;
    feed(clock, m, consumed, MiB, 4);
    const auto s = m.Snapshot();
    EXPECT_EQ(s.done, 64 * MiB);
    EXPECT_EQ(s.percent, 64);
    ASSERT_TRUE(s.rate);
    EXPECT_DOUBLE_EQ(*s.rate, 1.0 * MiB);
    EXPECT_EQ(s.eta, 36s);
}

TEST(ProgressMeter, TimeLeftRoundsUpAndIsZeroWhenDone) {
    FakeClock clock{kClockStart};
    ProgressMeter m(clock);
    m.Start(3 * MiB + 1);
    clock.Advance(3s);
    m.Update(3 * MiB, 3 * MiB);
    auto s = m.Snapshot();
    EXPECT_EQ(s.percent, 99);
    EXPECT_EQ(s.eta, 1s);  // one byte left at 1 MiB/s
    m.Update(3 * MiB + 1, 1);
    s = m.Snapshot();
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.eta, 0s);
    // Done within the first two seconds: nothing left, but no rate either.
    ProgressMeter quick(clock);
    quick.Start(MiB);
    clock.Advance(500ms);
    quick.Update(MiB, MiB);
    EXPECT_FALSE(quick.Snapshot().rate);
    EXPECT_EQ(quick.Snapshot().eta, 0s);
}

TEST(ProgressFormat, Bytes) {
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1535, "1.49 KiB"},  // never rounded up
        {1536, "1.50 KiB"},
        {MiB - 1, "1023 KiB"},
        {10 * MiB - 1, "9.99 MiB"},
        {20 * MiB, "20.0 MiB"},
        {5000000, "4.76 MiB"},
        {209715200000, "195 GiB"},
        {300 * 1024 * MiB, "300 GiB"},
        {INT64_MAX, "7.99 EiB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(orv::FormatBytes(bytes), text) << bytes;
}

TEST(ProgressFormat, TimeLeft) {
    const std::vector<std::pair<std::optional<std::chrono::seconds>, std::string>> cases = {
        {std::nullopt, "--"}, {0s, "0s"}, {59s, "59s"}, {60s, "1m00s"}, {3599s, "59m59s"}, {3723s, "1h02m03s"},
    };
    for (const auto& [eta, text] : cases) EXPECT_EQ(orv::FormatEta(eta), text);
}

TEST(ProgressFormat, Line) {
    orv::ProgressSnapshot s{1288490188, 2867835699, 44, 10.5 * MiB, 150s};
    EXPECT_EQ(orv::FormatProgressLine("db1_FULL.bak", s),
              "db1_FULL.bak   44%  1.19 GiB of 2.67 GiB  10.5 MiB/s  ETA 2m30s");
    s.rate.reset();
    s.eta.reset();
    EXPECT_EQ(orv::FormatProgressLine("a.trn", s), "a.trn   44%  1.19 GiB of 2.67 GiB  --/s  ETA --");
    // A long name is shortened in the middle, never inside a character.
    const std::string name = "数据库" + std::string(50, 'x') + "_20250402144405_LOG.trn";
    const std::string line = orv::FormatProgressLine(name, s);
    EXPECT_EQ(line.substr(0, line.find("  ")), "数据库" + std::string(15, 'x') + "...50402144405_LOG.trn");
}

// What the console received, in order: "show:", "end" or "line:" entries.
class recordingOutput final : public orv::ProgressOutput {
public:
    explicit recordingOutput(bool inPlace) : inPlace_(inPlace) {}
    bool InPlace() const override { return inPlace_; }
    void Show(const std::string& text) override { calls.push_back("show:" + text); }
    void End() override { calls.push_back("end"); }
    void Line(const std::string& text) override { calls.push_back("line:" + text); }
    std::vector<std::string> calls;

private:
    bool inPlace_;
};

kiv::DataTransferStatus status(kiv::DataTransferType type, int64_t total, int64_t consumed = 0, int64_t once = 0) {
    kiv::DataTransferStatus s;
    s.Type = type;
    s.TotalBytes = total;
    s.ConsumedBytes = consumed;
    s.RWOnceBytes = once;
    return s;
}

// Reports an upload of `total` bytes read at 1 MiB/s in 512 KiB pieces, as the library does.
void upload(FakeClock& clock, orv::ConsoleProgress& p, int64_t total, int64_t already = 0) {
    using kiv::DataTransferType;
    p.OnStatus(status(DataTransferType::TransferStarted, total));
    for (int64_t done = already; done < total;) {
        const int64_t once = std::min<int64_t>(512 * KiB, total - done);
        clock.Advance(500ms);
        done += once;
        p.OnStatus(status(DataTransferType::TransferProgress, total, done, once));
    }
    p.OnStatus(status(DataTransferType::TransferSucceeded, total, total));
}

TEST(ConsoleProgress, PlainLinesEveryIntervalAndWhenDone) {
    FakeClock clock{kClockStart};
    recordingOutput out(false);
    orv::ConsoleProgress p("a.bak", out, clock, 30s);
    upload(clock, p, 95 * MiB);  // 95 s at 1 MiB/s, 190 progress statuses
    p.Finish();
    ASSERT_EQ(out.calls.size(), 4u);
    EXPECT_EQ(out.calls[0], "line:a.bak   31%  30.0 MiB of 95.0 MiB  1.00 MiB/s  ETA 1m05s");
    EXPECT_EQ(out.calls[1], "line:a.bak   63%  60.0 MiB of 95.0 MiB  1.00 MiB/s  ETA 35s");
    EXPECT_EQ(out.calls[2], "line:a.bak   94%  90.0 MiB of 95.0 MiB  1.00 MiB/s  ETA 5s");
    EXPECT_EQ(out.calls[3], "line:a.bak  100%  95.0 MiB of 95.0 MiB  1.00 MiB/s  ETA 0s");
}

TEST(ConsoleProgress, InPlaceLineIsRedrawnAtMostTwiceASecondAndEndedWhenDone) {
    FakeClock clock{kClockStart};
    recordingOutput out(true);
    orv::ConsoleProgress p("a.bak", out, clock, 30s);
    // A resumed upload: 8 of 10 MiB were sent before; the rest is read at 1 MiB/s.
    using kiv::DataTransferType;
    p.OnStatus(status(DataTransferType::TransferStarted, 10 * MiB));
    for (int64_t done = 8 * MiB; done < 10 * MiB;) {
        // Four parts read at once: a status every 125 ms.
        clock.Advance(125ms);
        done += 128 * KiB;
        p.OnStatus(status(DataTransferType::TransferProgress, 10 * MiB, done, 128 * KiB));
    }
    p.OnStatus(status(DataTransferType::TransferSucceeded, 10 * MiB, 10 * MiB));
    p.Finish();
    ASSERT_EQ(out.calls.size(), 6u);
    EXPECT_EQ(out.calls[0], "show:a.bak   81%  8.12 MiB of 10.0 MiB  --/s  ETA --");
    EXPECT_EQ(out.calls[3], "show:a.bak   96%  9.62 MiB of 10.0 MiB  --/s  ETA --");
    // The resumed 8 MiB are not speed: 2 MiB in 2 s.
    EXPECT_EQ(out.calls[4], "show:a.bak  100%  10.0 MiB of 10.0 MiB  1.00 MiB/s  ETA 0s");
    EXPECT_EQ(out.calls[5], "end");
}

TEST(ConsoleProgress, FailedAttemptEndsItsLineAndIgnoresLaterStatuses) {
    using kiv::DataTransferType;
    for (bool inPlace : {true, false}) {
        FakeClock clock{kClockStart};
        recordingOutput out(inPlace);
        orv::ConsoleProgress p("a.bak", out, clock, 30s);
        p.OnStatus(status(DataTransferType::TransferStarted, 10 * MiB));
        clock.Advance(1s);
        p.OnStatus(status(DataTransferType::TransferProgress, 10 * MiB, MiB, MiB));
        p.OnStatus(status(DataTransferType::TransferFailed, 0));
        p.Finish();
        clock.Advance(60s);
        p.OnStatus(status(DataTransferType::TransferProgress, 10 * MiB, 2 * MiB, MiB));
        p.Finish();
        const std::vector<std::string> want =
            inPlace ? std::vector<std::string>{"show:a.bak   10%  1.00 MiB of 10.0 MiB  --/s  ETA --", "end"}
                    : std::vector<std::string>{};
        EXPECT_EQ(out.calls, want) << inPlace;
    }
}

}  // namespace
}  // namespace uploadtest
