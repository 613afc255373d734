// When the bucket's manifest goes up: after a file while that is cheap, deferred otherwise, and
// caught up at rest and at the latest one interval after the first set it lacks.
#include "biz/manifest_schedule.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

const Clock::time_point t0 = Clock::time_point{} + 1000h;

TEST(ManifestScheduleTest, AfterAFileItGoesUpWhileCheap) {
    struct Case {
        const char* what;
        int64_t manifestBytes;
        int64_t fileBytes;
        bool moreWaiting;
        minutes sinceFirstLag;
        bool upload;
    };
    const Case cases[] = {
        {"a small manifest goes up after the file", 64 << 10, 1, false, 0min, true},
        {"during a backlog it waits, however small", 1000, int64_t(1) << 30, true, 0min, false},
        {"a large one waits for ten times its size in backups", 1 << 20, (10 << 20) - 1, false, 0min, false},
        {"and goes up with them", 1 << 20, 10 << 20, false, 0min, true},
        {"a backlog as long as the interval takes it along", int64_t(1) << 30, 1, true, 15min, true},
        {"so does a quiet interval", int64_t(1) << 30, 1, false, 15min, true},
        {"short of the interval it waits", int64_t(1) << 30, 1, true, 14min, false},
    };
    for (const Case& c : cases) {
        ManifestSchedule s;
        s.CaughtUp(c.manifestBytes);
        EXPECT_FALSE(s.UploadAfterFile(false, t0, 15min)) << c.what << ": nothing to catch up";
        s.FileUploaded(c.fileBytes, t0);
        EXPECT_TRUE(s.Lagging());
        EXPECT_EQ(s.UploadAfterFile(c.moreWaiting, t0 + c.sinceFirstLag, 15min), c.upload) << c.what;
    }
}

TEST(ManifestScheduleTest, ADeferredManifestCatchesUpAtRestAndWithinAnInterval) {
    ManifestSchedule s;
    s.CaughtUp(int64_t(1) << 30);
    s.SetsWaiting(false, t0);
    EXPECT_FALSE(s.CatchUpDue(t0 + 1h, 15min)) << "at rest with nothing uploaded since, nothing is due";

    s.FileUploaded(100, t0 + 1h);
    s.SetsWaiting(true, t0 + 1h);  // a pass finds a set waiting
    s.SetsWaiting(false, t0 + 1h + 10s);
    EXPECT_FALSE(s.CatchUpDue(t0 + 1h + 69s, 15min)) << "a waiting set restarts the minute";
    EXPECT_TRUE(s.CatchUpDue(t0 + 1h + 70s, 15min));

    s.CaughtUp(int64_t(1) << 30);
    EXPECT_FALSE(s.Lagging());
    EXPECT_FALSE(s.CatchUpDue(t0 + 3h, 15min));

    // Sets keep arriving: no rest, but the interval since the first set the manifest lacks.
    s.FileUploaded(100, t0 + 4h);
    s.SetsWaiting(true, t0 + 4h);
    s.FileUploaded(100, t0 + 4h + 10min);
    EXPECT_FALSE(s.CatchUpDue(t0 + 4h + 14min, 15min));
    EXPECT_TRUE(s.CatchUpDue(t0 + 4h + 15min, 15min));
}

}  // namespace
}  // namespace orv
