// The registry of work in flight and the stop line made from it.
#include "utils/in_flight.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orv::InFlightRegistry;
using orv::InFlightWork;
using orv::WorkKind;

// One row of a case's work list, which the test turns into a live token. An empty percent means
// that no progress was reported, which differs from 0: the line shows no figure for the first and
// "(0 %)" for the second.
struct Running {
    WorkKind kind;
    std::string what;
    std::optional<int64_t> percent;  // set through the work's progress
};

struct LineCase {
    const char* name;
    std::vector<Running> running;  // in the order it began
    std::string line;              // for a stop by "SIGTERM from process 1"
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on a
// failure, where it would otherwise dump the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class StopLine : public testing::TestWithParam<LineCase> {};

TEST_P(StopLine, NamesTheWorkInFlightAndWhatBecomesOfIt) {
    InFlightRegistry registry;
    // Work is listed only while its token lives, so the tokens are held here until the line has
    // been made. Declared after the registry, they are destroyed before it, which matters because
    // each was created on that registry.
    std::vector<std::unique_ptr<InFlightWork>> tokens;
    for (const Running& r : GetParam().running) {
        tokens.push_back(std::make_unique<InFlightWork>(r.kind, r.what, registry));
        // Values outside 0 to 100 are accepted here and clamped in the line: 250 comes out as 100
        // and -3 as 0.
        if (r.percent) tokens.back()->Progress()->SetPercent(*r.percent);
    }
    EXPECT_EQ(registry.StopLine("SIGTERM from process 1"), GetParam().line);
}

// The list after "in flight" follows the order of beginning, but the part about the next start
// goes by kind: uploads, then backups, then harvests. EveryKindInTheOrderItBegan starts with the
// harvest and still ends with "runs the harvest again". Two works of one kind share a single
// clause in the plural, so a change of wording has to cover both the singular and the plural form.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopLine,
    testing::Values(
        LineCase{"Nothing",
                 {},
                 "stopped by SIGTERM from process 1; nothing in flight; the agent carries on at the next start"},
        LineCase{"UploadBeforeItsFirstProgress",
                 {{WorkKind::Upload, "upload of a_FULL.bak", std::nullopt}},
                 "stopped by SIGTERM from process 1; in flight: upload of a_FULL.bak; the next start resumes the "
                 "upload from its checkpoint"},
        LineCase{
            "UploadAndLogBackup",
            {{WorkKind::Upload, "upload of sales_20251218.bak", 40}, {WorkKind::Backup, "BACKUP LOG of sales", {}}},
            "stopped by SIGTERM from process 1; in flight: upload of sales_20251218.bak (40 %), BACKUP LOG of "
            "sales; the next start resumes the upload from its checkpoint and harvests the backup if the server "
            "finishes it or else takes it again"},
        LineCase{"EveryKindInTheOrderItBegan",
                 {{WorkKind::Harvest, "harvest of the backup history", {}},
                  {WorkKind::Backup, "BACKUP DATABASE of db1", {}},
                  {WorkKind::Upload, "upload of db2_LOG.trn", 0}},
                 "stopped by SIGTERM from process 1; in flight: harvest of the backup history, BACKUP DATABASE of "
                 "db1, upload of db2_LOG.trn (0 %); the next start resumes the upload from its checkpoint, harvests "
                 "the backup if the server finishes it or else takes it again, and runs the harvest again"},
        LineCase{"TwoOfAKind",
                 {{WorkKind::Backup, "BACKUP LOG of db1", {}}, {WorkKind::Backup, "BACKUP LOG of db2", {}}},
                 "stopped by SIGTERM from process 1; in flight: BACKUP LOG of db1, BACKUP LOG of db2; the next "
                 "start harvests the backups the server finishes and takes the others again"},
        LineCase{"PercentKeptWithinBounds",
                 {{WorkKind::Upload, "upload of a.bak", 250}, {WorkKind::Upload, "upload of b.bak", -3}},
                 "stopped by SIGTERM from process 1; in flight: upload of a.bak (100 %), upload of b.bak (0 %); the "
                 "next start resumes the uploads from their checkpoints"}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Work leaves the list when its token ends, whichever ends first; a progress handle kept longer
// (by an upload listener the storage library still holds) does not bring it back.
TEST(InFlightList, WorkIsListedWhileItsTokenLives) {
    InFlightRegistry registry;
    auto upload = std::make_unique<InFlightWork>(WorkKind::Upload, "upload of a.bak", registry);
    auto backup = std::make_unique<InFlightWork>(WorkKind::Backup, "BACKUP LOG of db1", registry);
    auto harvest = std::make_unique<InFlightWork>(WorkKind::Harvest, "harvest of the backup history", registry);
    EXPECT_EQ(registry.Describe(), "upload of a.bak, BACKUP LOG of db1, harvest of the backup history");
    backup.reset();
    EXPECT_EQ(registry.Describe(), "upload of a.bak, harvest of the backup history");
    {
        // The same kind and text begun again is a new entry at the end of the list, not a return
        // to the old place between the upload and the harvest.
        InFlightWork again(WorkKind::Backup, "BACKUP LOG of db1", registry);
        EXPECT_EQ(registry.Describe(), "upload of a.bak, harvest of the backup history, BACKUP LOG of db1");
    }
    const auto progress = upload->Progress();
    upload.reset();
    // The handle outlives the token here, so this call has to stay valid after the entry is gone.
    progress->SetPercent(50);
    EXPECT_EQ(registry.Describe(), "harvest of the backup history");
    harvest.reset();
    EXPECT_EQ(registry.Describe(), "");
    EXPECT_EQ(registry.StopLine("Ctrl+C (SIGINT)"),
              "stopped by Ctrl+C (SIGINT); nothing in flight; the agent carries on at the next start");
}

}  // namespace
