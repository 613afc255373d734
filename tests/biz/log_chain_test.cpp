/*
 * Checks how a break in a chain of log backups is found and how a backup set is described in text,
 * using rows built in memory. The two helpers build full and log rows, and a table of cases feeds
 * them to FindLogChainGap, giving the set IDs expected on either side of the break. A log
 * continues the chain when its first LSN is not above the end reached so far, and a log that was
 * not uploaded breaks it.
 */
#include "biz/log_chain.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// The values are placed by position, and the two LSNs are neighbouring strings, so swapping them
// would still compile. An empty LSN stands for an unknown one.
ChainRow full(int64_t id, std::string first, std::string last, bool uploaded = true, std::string skip = "") {
    return {id, "D", std::move(first), std::move(last), uploaded, std::move(skip)};
}
ChainRow log(int64_t id, std::string first, std::string last, bool uploaded = true, std::string skip = "") {
    return {id, "L", std::move(first), std::move(last), uploaded, std::move(skip)};
}

// In "gap between logs", set 2 ends at 200 and set 4 starts at 250, so the break lies between 2
// and 4. In "break after the restart", the gap between sets 1 and 2 no longer counts once full set
// 3 is uploaded; log 4 reaches 300 and log 5 starts at 301, which gives 4 and 5.
TEST(LogChain, FindsTheFirstBreakAfterTheLastUploadedFullBackup) {
    struct Case {
        const char* name;
        std::vector<ChainRow> rows;
        std::optional<int64_t> before, after;  // the break's sets; no after: an unbroken chain
    } cases[] = {
        {"empty", {}, {}, {}},
        {"full then contiguous logs", {full(1, "100", "150"), log(2, "50", "200"), log(3, "200", "300")}, {}, {}},
        {"log ending inside the full backup is not needed",
         {full(1, "100", "150"), log(2, "50", "120"), log(3, "120", "200")},
         {},
         {}},
        {"first log starts after the full backup's end", {full(1, "100", "150"), log(2, "160", "200")}, 1, 2},
        {"first log starting at the full backup's end", {full(1, "100", "150"), log(2, "150", "200")}, {}, {}},
        {"gap between logs", {full(1, "100", "150"), log(2, "50", "200"), log(4, "250", "300")}, 2, 4},
        {"log passed over (NUL)",
         {full(1, "100", "150"), log(2, "50", "200"), log(3, "200", "250", false, "null device"), log(4, "250", "300")},
         2,
         3},
        {"full backups do not change the chain",
         {full(1, "100", "150"), log(2, "50", "200"), full(3, "210", "260", false, "snapshot"), log(4, "200", "300")},
         {},
         {}},
        {"a later uploaded full backup restarts the chain",
         {full(1, "100", "150"), log(2, "160", "200"), full(3, "210", "260"), log(4, "200", "300")},
         {},
         {}},
        {"break after the restart",
         {full(1, "100", "150"), log(2, "160", "200"), full(3, "210", "260"), log(4, "200", "300"),
          log(5, "301", "400")},
         4,
         5},
        {"without a full backup only logs are compared", {log(1, "10", "20"), log(2, "20", "30")}, {}, {}},
        {"without a full backup, a gap", {log(1, "10", "20"), log(2, "25", "30")}, 1, 2},
        {"without a full backup, the first log passed over", {log(1, "10", "20", false, "URL")}, {}, 1},
        {"numbers compared as numbers, not text",
         {full(1, "100", "150"), log(2, "99", "1000"), log(3, "1000", "1001")},
         {},
         {}},
        {"leading zeros", {log(1, "10", "020"), log(2, "20", "30")}, {}, {}},
        {"unknown LSNs are not judged", {full(1, "100", "150"), log(2, "", ""), log(3, "999", "1000")}, {}, {}},
        {"rows before the base do not matter",
         {log(1, "1", "2"), log(2, "5", "6"), full(3, "100", "150"), log(4, "90", "200")},
         {},
         {}},
    };
    for (const Case& c : cases) {
        auto gap = FindLogChainGap(c.rows);
        if (!c.after) {
            // The streamed text is evaluated only when the expectation fails, which means gap
            // holds a value, so dereferencing it here is sound.
            EXPECT_FALSE(gap) << c.name << ": " << DescribeChainRow(gap->after) << " " << gap->why;
            continue;
        }
        // A failed assertion leaves the whole test, so later cases do not run, but the lines below
        // need a gap to dereference.
        ASSERT_TRUE(gap) << c.name;
        EXPECT_EQ(gap->after.setId, *c.after) << c.name;
        // A break at the very first log has no set before it; that maps to nullopt and matches a
        // case with an empty `before`.
        EXPECT_EQ(gap->before ? std::optional<int64_t>(gap->before->setId) : std::nullopt, c.before) << c.name;
        EXPECT_FALSE(gap->why.empty()) << c.name;
    }
}

TEST(LogChain, DescribesASetWithItsLsns) {
    EXPECT_EQ(DescribeChainRow(log(12, "100", "200")), "backup set 12 (type L, first_lsn 100, last_lsn 200)");
    EXPECT_EQ(DescribeChainRow(full(3, "", "")), "backup set 3 (type D, first_lsn unknown, last_lsn unknown)");
}

}  // namespace
}  // namespace orv
