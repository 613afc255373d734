#pragma once

#include <memory>
#include <string>

#include "kiv/type.h"
#include "upload/console_progress.h"
#include "utils/in_flight.h"

namespace orv {

// Writes the progress of one file upload to the file log, hands each status to the console
// progress when there is one, and keeps the upload's share done for the stop line.
class uploadListener final : public kiv::DataTransferListener {
public:
    explicit uploadListener(std::string fileName, std::shared_ptr<ConsoleProgress> console = nullptr,
                            std::shared_ptr<WorkProgress> progress = nullptr)
        : fileName(std::move(fileName)), console_(std::move(console)), progress_(std::move(progress)) {}
    void DataTransferStatusChange(const kiv::DataTransferStatus& status) override;

    // The line for a status, or empty when the status gives none.
    std::string LineFor(const kiv::DataTransferStatus& status) const;

private:
    std::string fileName;
    std::shared_ptr<ConsoleProgress> console_;
    std::shared_ptr<WorkProgress> progress_;
};

}  // namespace orv
