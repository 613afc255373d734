#include "biz/agent_state.h"

#include <fmt/format.h>

namespace orv {

AgentState::AgentState(std::function<std::shared_ptr<LocalMetaDB>()> db, Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

int64_t AgentState::now() const { return EpochSeconds(clock_.Now()); }

void AgentState::set(const std::string& key, const std::string& value, int64_t at) {
    // A failed write is logged by the database and costs nothing else: the status then shows an
    // older state.
    if (auto db = db_()) (void)db->SetState(key, value, at);
}

void AgentState::UploadSucceeded(const std::string& fileName) { set(kStateLastUploadSuccess, fileName, now()); }

void AgentState::UploadFailed(const std::string& error) { set(kStateLastUploadFailure, error, now()); }

void AgentState::Storage(const StorageHealth& health) {
    set(kStateStorage, health.reachable ? std::string("reachable") : "unreachable: " + health.cause,
        EpochSeconds(health.since));
}

void AgentState::Reported(const std::string& dbName, int64_t setId, const std::string& fileName) {
    set(kStateReportedPrefix + dbName, fmt::format("{} {}", setId, fileName), now());
}

void AgentState::ReportedBefore(const std::string& dbName) { set(kStateReportedPrefix + dbName, "", now()); }

void AgentState::AllReported() { set(kStateAllReported, "yes", now()); }

void AgentState::ChainGap(const std::string& dbName, const std::string& gap) {
    {
        std::lock_guard lock(mu_);
        auto it = chainGaps_.find(dbName);
        // The first word of a run is always written: it replaces what an earlier run left.
        if (it != chainGaps_.end() && it->second == gap) return;
        chainGaps_[dbName] = gap;
    }
    set(kStateChainGapPrefix + dbName, gap, now());
}

void AgentState::ErrorLine(std::string_view line) { set(kStateLastError, std::string(line), now()); }

}  // namespace orv
