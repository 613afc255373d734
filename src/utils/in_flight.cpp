/*
 * Keeps the list of work under way and turns it into the one line left behind when the process is
 * asked to stop. An InFlightWork token enters itself on construction and removes itself on
 * destruction. Its entry shares the token's progress object, so percent updates reach the list
 * without its lock. Readers copy the entries under the lock and format the copy afterwards.
 */
#include "utils/in_flight.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/stop.h"
#include "utils/log_util.h"

namespace orv {

void WorkProgress::SetPercent(int64_t percent) {
    // Clamping before the cast keeps a large 64-bit value from wrapping: 250 is stored as 100, and
    // -5 as 0, so no caller can bring back the -1 that stands for "not set yet".
    percent_.store(static_cast<int>(std::clamp<int64_t>(percent, 0, 100)), std::memory_order_relaxed);
}

std::optional<int> WorkProgress::Percent() const {
    const int p = percent_.load(std::memory_order_relaxed);
    if (p < 0) return std::nullopt;
    return p;
}

InFlightRegistry& InFlightRegistry::OfProcess() {
    static InFlightRegistry registry;
    return registry;
}

uint64_t InFlightRegistry::add(Entry entry) {
    std::lock_guard lock(mu_);
    // Ids only grow, so the map's key order is the order in which work began.
    const uint64_t id = next_++;
    entries_.emplace(id, std::move(entry));
    return id;
}

void InFlightRegistry::remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
}

std::vector<InFlightRegistry::Entry> InFlightRegistry::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Entry> entries;
    entries.reserve(entries_.size());
    for (const auto& [id, e] : entries_) entries.push_back(e);
    return entries;
}

std::string InFlightRegistry::describe(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        if (!out.empty()) out += ", ";
        out += e.what;
        if (auto p = e.progress->Percent()) out += fmt::format(" ({} %)", *p);
    }
    return out;
}

std::string InFlightRegistry::Describe() const { return describe(snapshot()); }

std::string InFlightRegistry::StopLine(std::string_view cause) const {
    const std::vector<Entry> entries = snapshot();
    if (entries.empty())
        return fmt::format("stopped by {}; nothing in flight; the agent carries on at the next start", cause);
    const auto count = [&](WorkKind kind) { return std::ranges::count(entries, kind, &Entry::kind); };
    std::vector<std::string> fates;
    if (const auto n = count(WorkKind::Upload))
        fates.push_back(n == 1 ? "resumes the upload from its checkpoint"
                               : "resumes the uploads from their checkpoints");
    // The agent stops waiting for the statement; the server may still finish it.
    if (const auto n = count(WorkKind::Backup))
        fates.push_back(n == 1 ? "harvests the backup if the server finishes it or else takes it again"
                               : "harvests the backups the server finishes and takes the others again");
    if (count(WorkKind::Harvest) > 0) fates.push_back("runs the harvest again");
    // There is at least one fate here, because entries is not empty and every WorkKind has a
    // branch above. A new kind needs its own branch, or fates[0] would read past the end.
    std::string then = fates[0];
    for (size_t i = 1; i < fates.size(); ++i) {
        const bool last = i + 1 == fates.size();
        // Two fates join as "a and b", three as "a, b, and c".
        then += last ? (fates.size() > 2 ? ", and " : " and ") : ", ";
        then += fates[i];
    }
    return fmt::format("stopped by {}; in flight: {}; the next start {}", cause, describe(entries), then);
}

// The members are initialised in the order the class declares them, so progress_ already exists
// when registry.add receives its copy.
InFlightWork::InFlightWork(WorkKind kind, std::string what, InFlightRegistry& registry)
    : registry_(registry),
      progress_(std::make_shared<WorkProgress>()),
      id_(registry.add({kind, std::move(what), progress_})) {}

InFlightWork::~InFlightWork() { registry_.remove(id_); }

void LogStopLineOnStopRequest() {
    platform::OnStopRequest([](const std::string& cause) {
        const std::string line = InFlightRegistry::OfProcess().StopLine(cause);
        // The log file first: a console that takes no output (a full pipe nobody reads) holds up
        // the console's writers, and the process ends after a deadline whether or not they got on.
        LogInfo(line);
        // A progress line kept in place on a terminal stays above the stop line, ended.
        EndConsoleStatus();
        LogConsoleOnly(line);
    });
}

}  // namespace orv
