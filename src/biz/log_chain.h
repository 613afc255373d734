#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/local_meta_db.h"

namespace orv {

// Where a database's log chain breaks: the last set the chain holds (none when the break comes
// before any) and the set that does not follow it, with why.
struct LogChainGap {
    std::optional<ChainRow> before;
    ChainRow after;
    std::string why;
};

// Checks the log chain of one database from its last uploaded full backup, given the
// database's uploaded and passed-over rows in ascending set ID (LocalMetaDB::QueryChainRows).
// The first log backup used after the full backup holds the full backup's last LSN (its first
// LSN at most that value, its last LSN above it; earlier ones are not needed); each later log
// backup starts at the last LSN of the one before. Full backups do not change the chain. A log
// backup passed over breaks it. Without an uploaded full backup the log backups are checked
// against each other only; a set whose LSNs are unknown is not judged, and the check goes on
// from it. Returns the first break, or none.
std::optional<LogChainGap> FindLogChainGap(const std::vector<ChainRow>& rows);

// The same check fed one row at a time in ascending set ID: Gap() is what FindLogChainGap gives
// for every row fed so far. An uploaded full backup starts the chain afresh, so a walker kept
// across uploads needs only the rows that came since.
class LogChainWalker {
public:
    void Add(const ChainRow& row);
    const std::optional<LogChainGap>& Gap() const { return gap_; }

private:
    std::optional<ChainRow> prev_;  // the last set the chain holds
    std::optional<LogChainGap> gap_;
};

// "backup set 12 (type L, first_lsn 100, last_lsn 200)" for log lines.
std::string DescribeChainRow(const ChainRow& row);

}  // namespace orv
