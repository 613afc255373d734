// The handles and settings that the agent's modules share. BackupTool owns what they refer to and
// outlives every module it hands them to.
#pragma once

#include <string>
#include <vector>

#include "biz/agent_state.h"
#include "model/start_param.h"
#include "mssql/mssql_client.h"
#include "storage/local_meta_db.h"
#include "upload/kiv_upload.h"
#include "utils/clock.h"
#include "utils/snapshot.h"

namespace orv {

struct AgentHandles {
    const StartParam& param;
    Clock& clock;
    // Replaced by BackupTool::Init (also from the harvest worker): an operation takes a snapshot
    // and finishes on it.
    const Snapshot<LocalMetaDB>& manifestDB;
    const Snapshot<MSSQLClient>& mssql;  // empty without a SQL Server host
    const Snapshot<KivUploader>& uploader;
    // The task's databases, from the start parameters, and their T-SQL literal list; never change.
    const std::vector<std::string>& dbNameList;
    const std::string& dbNameListSqlStr;
    // What the agent records for the operator's status; safe for concurrent use.
    AgentState& state;
};

}  // namespace orv
