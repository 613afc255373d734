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
    // The last uploaded full backup starts the chain; nothing before it matters.
    auto base = std::find_if(rows.rbegin(), rows.rend(), [](const ChainRow& r) { return r.type == "D" && r.uploaded; });
    auto it = rows.begin();
    std::optional<ChainRow> prev;
    if (base != rows.rend()) {
        prev = *base;
        it = base.base();  // the row after it
    }
    for (; it != rows.end(); ++it) {
        const ChainRow& row = *it;
        if (row.type != "L") continue;  // a full backup passed over leaves the chain as it is
        if (!row.skipReason.empty()) return LogChainGap{prev, row, "the log backup is not in the bucket: " + row.skipReason};
        if (!row.uploaded) continue;
        auto first = lsnDigits(row.firstLsn), last = lsnDigits(row.lastLsn);
        auto prevLast = prev ? lsnDigits(prev->lastLsn) : std::nullopt;
        if (!first || !last || !prevLast) {
            // Unknown LSNs (a history or a manifest without them) cannot be judged: the check
            // goes on from this set.
            prev = row;
            continue;
        }
        if (prev->type == "D") {
            // Log backups that end before the full backup does are not needed after it.
            if (compareDigits(*last, *prevLast) <= 0) continue;
            if (compareDigits(*first, *prevLast) > 0)
                return LogChainGap{prev, row, "the log backup starts after the full backup's last LSN"};
        } else if (*first != *prevLast) {
            return LogChainGap{prev, row, "the log backup does not start at the last LSN of the one before"};
        }
        prev = row;
    }
    return std::nullopt;
}

std::string DescribeChainRow(const ChainRow& row) {
    return fmt::format("backup set {} (type {}, first_lsn {}, last_lsn {})", row.setId, row.type,
                       row.firstLsn.empty() ? "unknown" : row.firstLsn, row.lastLsn.empty() ? "unknown" : row.lastLsn);
}

}  // namespace orv
