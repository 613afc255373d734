#include "biz/log_chain.h"

#include <algorithm>

#include <fmt/format.h>

namespace orv {

namespace {

// A log sequence number as plain digits without leading zeros; none when it is not a number.
std::optional<std::string> lsnDigits(const std::string& text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

// Compares two numbers given as digits without leading zeros.
int compareDigits(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::optional<LogChainGap> FindLogChainGap(const std::vector<ChainRow>& rows) {
    LogChainWalker walker;
    for (const ChainRow& row : rows) walker.Add(row);
    return walker.Gap();
}

void LogChainWalker::Add(const ChainRow& row) {
    // An uploaded full backup starts the chain; nothing before it matters.
    if (row.type == "D" && row.uploaded) {
        prev_ = row;
        gap_.reset();
        return;
    }
    if (gap_) return;             // the first break stands until a full backup restarts the chain
    if (row.type != "L") return;  // a full backup passed over leaves the chain as it is
    if (!row.skipReason.empty()) {
        gap_ = LogChainGap{prev_, row, "the log backup is not in the bucket: " + row.skipReason};
        return;
    }
    if (!row.uploaded) return;
    auto first = lsnDigits(row.firstLsn), last = lsnDigits(row.lastLsn);
    auto prevLast = prev_ ? lsnDigits(prev_->lastLsn) : std::nullopt;
    if (!first || !last || !prevLast) {
        // Unknown LSNs (a history or a manifest without them) cannot be judged: the check goes on
        // from this set.
        prev_ = row;
        return;
    }
    if (prev_->type == "D") {
        // Log backups that end before the full backup does are not needed after it.
        if (compareDigits(*last, *prevLast) <= 0) return;
        if (compareDigits(*first, *prevLast) > 0) {
            gap_ = LogChainGap{prev_, row, "the log backup starts after the full backup's last LSN"};
            return;
        }
    } else if (*first != *prevLast) {
        gap_ = LogChainGap{prev_, row, "the log backup does not start at the last LSN of the one before"};
        return;
    }
    prev_ = row;
}

std::string DescribeChainRow(const ChainRow& row) {
    return fmt::format("backup set {} (type {}, first_lsn {}, last_lsn {})", row.setId, row.type,
                       row.firstLsn.empty() ? "unknown" : row.firstLsn, row.lastLsn.empty() ? "unknown" : row.lastLsn);
}

}  // namespace orv
