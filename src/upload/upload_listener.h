#pragma once

#include <string>

#include "kiv/type.h"

namespace orv {

// Writes the progress of one file upload to the file log.
class uploadListener final : public kiv::DataTransferListener {
public:
    explicit uploadListener(std::string fileName) : fileName(std::move(fileName)) {}
    void DataTransferStatusChange(const kiv::DataTransferStatus& status) override;

    // The line for a status, or empty when the status gives none.
    std::string LineFor(const kiv::DataTransferStatus& status) const;

private:
    std::string fileName;
};

}  // namespace orv
