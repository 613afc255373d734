/*
 * Holds the start of the agent until the storage has answered a probe. An answer lets the run go
 * on and a refusal ends it, while other results are retried without a limit on the number of
 * attempts.
 */
#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "utils/log_util.h"

namespace orv {

namespace {
constexpr const char* kProbeObject = "orv_cmd.txt";
constexpr auto kProbeWait = std::chrono::seconds(5);
}  // namespace

Error BackupTool::CheckStorage() {
    bool waited = false;
    for (;;) {
        const StorageProbe probe = uploader_.Get()->ProbeStorage(kProbeObject);
        if (probe.kind == StorageProbe::Answered) {
            LogConsoleInfo(fmt::format("storage answers: endpoint {}, bucket {}", param_.Endpoint, param_.Bucket));
            return Error();
        }
        // A refusal is not retried, because waiting does not correct a wrong key, region or
        // certificate.
        if (probe.kind == StorageProbe::Refused) {
            const std::string msg = fmt::format(
                "storage refused the agent: endpoint {}, bucket {}: {}; check ak, sk, region, taskId and "
                "the endpoint's certificate",
                param_.Endpoint, param_.Bucket, probe.cause);
            LogConsoleError(msg);
            return Error(msg);
        }
        // Each failed attempt has been shown; no backup is taken until the storage has answered.
        if (!waited) {
            LogConsoleInfo(
                fmt::format("storage does not answer yet: endpoint {}, bucket {}: {}; no backup is taken "
                            "until it does, the agent tries again every {} s",
                            param_.Endpoint, param_.Bucket, probe.cause, kProbeWait.count()));
            waited = true;
        }
        clock_.Sleep(kProbeWait);
    }
}

}  // namespace orv
