// What the running agent records of itself in the local database for the operator's status:
// the outcome of its last upload, the storage's health, the databases reported, log chain gaps
// and its last error, each with its time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/local_meta_db.h"
#include "upload/storage_attempts.h"
#include "utils/clock.h"
#include "utils/time_text.h"

namespace orv {

class AgentState {
public:
    // `db` gives the local database in use at the moment of each write.
    AgentState(std::function<std::shared_ptr<LocalMetaDB>()> db, Clock& clock);

    void UploadSucceeded(const std::string& fileName);
    void UploadFailed(const std::string& error);
    void Storage(const StorageHealth& health);
    // The database's last backup was reported now (set and file), or before this start (none).
    void Reported(const std::string& dbName, int64_t setId, const std::string& fileName);
    void ReportedBefore(const std::string& dbName);
    void AllReported();
    // The database's log chain: its first gap, or none (the empty text). Written when it changes.
    void ChainGap(const std::string& dbName, const std::string& gap);
    void ErrorLine(std::string_view line);

private:
    void set(const std::string& key, const std::string& value, int64_t at);
    int64_t now() const;

    std::function<std::shared_ptr<LocalMetaDB>()> db_;
    Clock& clock_;
    std::mutex mu_;
    std::map<std::string, std::string> chainGaps_;  // as last written
};

}  // namespace orv
