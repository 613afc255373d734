// The work the agent has in flight, for the line a stop request leaves on the console and in the
// log: each worker holds a token while it does one piece of work (an upload, a BACKUP statement,
// a harvest pass).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// What becomes of the work when the process ends in the middle of it.
enum class WorkKind {
    Upload,   // resumes from its checkpoint at the next start
    Backup,   // a BACKUP statement: the next start harvests the backup if the server finishes it
              // after all, or else takes it again
    Harvest,  // runs again at the next start
};

// The share of one piece of work done, set by whoever watches it; safe from any thread.
class WorkProgress {
public:
    // Whole percent, kept within 0..100.
    void SetPercent(int64_t percent);
    std::optional<int> Percent() const;

private:
    std::atomic<int> percent_{-1};
};

class InFlightWork;

class InFlightRegistry {
public:
    // The registry of the process.
    static InFlightRegistry& OfProcess();

    // The work in flight in the order it began, such as "upload of a.bak (40 %), BACKUP LOG of
    // sales"; empty when there is none.
    std::string Describe() const;
    // The line for a stop by `cause` ("Ctrl+C (SIGINT)", ...): what was in flight and what
    // becomes of it.
    std::string StopLine(std::string_view cause) const;

private:
    friend class InFlightWork;
    struct Entry {
        WorkKind kind;
        std::string what;
        std::shared_ptr<WorkProgress> progress;
    };
    uint64_t add(Entry entry);
    void remove(uint64_t id);
    std::vector<Entry> snapshot() const;
    static std::string describe(const std::vector<Entry>& entries);

    mutable std::mutex mu_;
    uint64_t next_ = 0;
    std::map<uint64_t, Entry> entries_;  // by start order
};

// One piece of work in flight: listed from construction to destruction.
class InFlightWork {
public:
    // `what` names the work as the stop line shows it: "upload of a.bak", "BACKUP LOG of sales".
    InFlightWork(WorkKind kind, std::string what, InFlightRegistry& registry = InFlightRegistry::OfProcess());
    ~InFlightWork();
    InFlightWork(const InFlightWork&) = delete;
    InFlightWork& operator=(const InFlightWork&) = delete;

    // Where the work's progress goes; it may outlive the token (a listener kept longer).
    const std::shared_ptr<WorkProgress>& Progress() const { return progress_; }

private:
    InFlightRegistry& registry_;
    std::shared_ptr<WorkProgress> progress_;
    uint64_t id_;
};

// From now on a stop request (Ctrl+C, SIGTERM, ...) writes the process registry's stop line to the
// log file and the console (an info line of each) before the process ends. Only the agent's own
// run modes call it.
void LogStopLineOnStopRequest();

}  // namespace orv
