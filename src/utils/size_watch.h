#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "utils/clock.h"

namespace orv {

// Which backup files have stopped growing. A writer may still be filling a file whatever its
// modification time says (copy tools carry the source's over), so a file is trusted only after
// two readings of its size 2 seconds apart agree. One watch covers many files with a single
// wait: a backlog of finished files pays the 2 seconds once, not once per file.
//
// Not safe for concurrent use.
class SizeWatch {
public:
    static constexpr std::chrono::seconds kPeriod{2};

    // Reads the size of each file, sleeps kPeriod once, reads again. What an earlier watch found
    // is forgotten. A size that cannot be read counts as no change, as for a single file.
    void Watch(const std::vector<std::string>& paths, Clock& clock);
    // Whether the last watch found the file settled and its size is still the size then seen.
    bool Settled(const std::string& path) const;

private:
    static constexpr int64_t kUnreadable = -1;
    std::map<std::string, int64_t> settled_;  // path -> size both readings gave
};

}  // namespace orv
