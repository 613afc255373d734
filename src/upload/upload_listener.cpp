/*
 * Turns each transfer status into a log line and passes it on to the optional percent holder and
 * console display. DataTransferStatusChange drives this, with LineFor supplying the text.
 */
#include "upload/upload_listener.h"

#include <fmt/format.h>

#include "utils/log_util.h"

namespace orv {

namespace {

// ConsumedBytes as a whole percentage of TotalBytes; an unknown or empty total counts as 0%.
int64_t percent(const kiv::DataTransferStatus& s) {
    if (s.TotalBytes <= 0) return 0;
    return s.ConsumedBytes * 100 / s.TotalBytes;
}

}  // namespace

std::string uploadListener::LineFor(const kiv::DataTransferStatus& s) const {
    using kiv::DataTransferType;
    switch (s.Type) {
        case DataTransferType::TransferStarted:
            return fmt::format("Data transfer started, file:{}", fileName);
        case DataTransferType::TransferProgress:
            // A total of -1 gets a line without total or percentage.
            if (s.TotalBytes == -1) {
                return fmt::format("file:{}, Once Read:{},ConsumerBytes:{}", fileName, s.RWOnceBytes, s.ConsumedBytes);
            }
            return fmt::format("file:{}, Once Read:{},ConsumerBytes/TotalBytes: {}/{}, {}%", fileName, s.RWOnceBytes,
                               s.ConsumedBytes, s.TotalBytes, percent(s));
        case DataTransferType::TransferSucceeded:
            return fmt::format("file:{}, Data Transfer Succeed, ConsumerBytes/TotalBytes: {}/{},{}%", fileName,
                               s.ConsumedBytes, s.TotalBytes, percent(s));
        case DataTransferType::TransferFailed:
            return fmt::format("file:{}, Data Transfer Failed", fileName);
    }
    // Reached only by a type outside the cases above; the empty line is then not logged.
    return {};
}

void uploadListener::DataTransferStatusChange(const kiv::DataTransferStatus& status) {
    std::string line = LineFor(status);
    if (!line.empty()) LogInfo(line);
    // A failure leaves the last percentage standing, and a total of zero or less never overwrites
    // it with 0.
    if (progress_ && status.TotalBytes > 0 && status.Type != kiv::DataTransferType::TransferFailed)
        progress_->SetPercent(percent(status));
    // The console receives each status, including failures and those without a known total.
    if (console_) console_->OnStatus(status);
}

}  // namespace orv
