// One watch of many files: a single 2-second wait, after which a file counts as settled while its
// size stays what both readings gave.
#include "utils/size_watch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_clock.h"
#include "temp_dir.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(SizeWatchTest, OneWaitTellsWhichFilesStoppedGrowing) {
    TempDir dir;
    const std::string still = (dir / "still.bak").string(), growing = (dir / "growing.trn").string(),
                      missing = (dir / "missing.trn").string();
    WriteFile(still, "done");
    WriteFile(growing, "part");
    FakeClock clock;
    clock.OnSleep([&](std::chrono::nanoseconds) { WriteFile(growing, "part and more"); });

    SizeWatch watch;
    EXPECT_FALSE(watch.Settled(still)) << "nothing is settled before a watch";
    watch.Watch({still, growing, missing}, clock);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{2s}));
    EXPECT_TRUE(watch.Settled(still));
    EXPECT_FALSE(watch.Settled(growing));
    // A size that cannot be read counts as no change, as for a single file: the upload then tells.
    EXPECT_TRUE(watch.Settled(missing));
    EXPECT_FALSE(watch.Settled((dir / "never-watched.bak").string()));

    // Growing after the watch undoes it; a new watch replaces what the last one found.
    WriteFile(still, "done, then appended to");
    EXPECT_FALSE(watch.Settled(still));
    clock.OnSleep(nullptr);
    watch.Watch({growing}, clock);
    EXPECT_TRUE(watch.Settled(growing));
    EXPECT_FALSE(watch.Settled(still));
}

}  // namespace
}  // namespace orv
