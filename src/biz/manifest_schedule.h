#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "utils/clock.h"

namespace orv {

// When the bucket's manifest is brought up to date with the local table.
//
// The manifest lists every uploaded set, so each upload of it costs the whole history. It goes
// up right after a backup file while that is cheap: when nothing else waits for upload and the
// manifest is small, or small beside the backup bytes uploaded since it last went up. Otherwise
// it is deferred, and it catches up
//   - once no set has waited for upload for kRestDelay (at rest the bucket's copy is exact),
//   - before any line is appended to the answer object (the caller asks Lagging()),
//   - at the latest one log-backup interval after the first set it does not list was uploaded,
//     however long a backlog lasts.
// During a backlog it therefore goes up about once per interval and once at its end.
//
// Used by the upload worker alone; not safe for concurrent use.
class ManifestSchedule {
public:
    using time_point = Clock::time_point;

    // A manifest up to this size always counts as cheap once a backlog has drained.
    static constexpr int64_t kSmallManifestBytes = 64 << 10;
    // Otherwise cheap means at most this share (in percent) of the backup bytes uploaded since.
    static constexpr int64_t kCheapSharePercent = 10;
    static constexpr std::chrono::seconds kRestDelay{60};

    // The bucket's manifest matched the local table (just uploaded, or found equal): `bytes` is
    // its size.
    void CaughtUp(int64_t bytes);
    // A backup file of `bytes` was uploaded and marked; the bucket's manifest now lacks it.
    void FileUploaded(int64_t bytes, time_point now);
    // What an upload pass found waiting for upload: something, or nothing.
    void SetsWaiting(bool waiting, time_point now);

    // Whether the bucket's manifest lacks an uploaded set.
    bool Lagging() const { return lagSince_.has_value(); }
    // Right after a file: whether the manifest goes up now. `moreWaiting`: another set waits.
    bool UploadAfterFile(bool moreWaiting, time_point now, std::chrono::minutes interval) const;
    // Between files, and while a file is waited for: whether the manifest must catch up now.
    bool CatchUpDue(time_point now, std::chrono::minutes interval) const;

private:
    int64_t manifestBytes_ = 0;
    int64_t bytesSince_ = 0;                  // backup bytes uploaded since the manifest last went up
    std::optional<time_point> lagSince_;      // the first upload the bucket's manifest lacks
    std::optional<time_point> restingSince_;  // the first pass that found nothing waiting
};

}  // namespace orv
