/*
 * Holds sizes and time points, reads no clock itself, and answers from the `now` each caller
 * passes in.
 */
#include "biz/manifest_schedule.h"

namespace orv {

void ManifestSchedule::CaughtUp(int64_t bytes) {
    manifestBytes_ = bytes;
    bytesSince_ = 0;
    lagSince_.reset();
}

void ManifestSchedule::FileUploaded(int64_t bytes, time_point now) {
    bytesSince_ += bytes;
    // Later files leave the start of the lag alone, so a steady stream cannot push the deadline
    // back.
    if (!lagSince_) lagSince_ = now;
}

void ManifestSchedule::SetsWaiting(bool waiting, time_point now) {
    if (waiting) {
        restingSince_.reset();
    } else if (!restingSince_) {
        restingSince_ = now;
    }
}

bool ManifestSchedule::UploadAfterFile(bool moreWaiting, time_point now, std::chrono::minutes interval) const {
    if (!Lagging()) return false;
    if (CatchUpDue(now, interval)) return true;
    if (moreWaiting) return false;
    // A manifest of 1,000,000 bytes goes up once 10,000,000 backup bytes have followed it.
    return manifestBytes_ <= kSmallManifestBytes || manifestBytes_ * 100 <= bytesSince_ * kCheapSharePercent;
}

bool ManifestSchedule::CatchUpDue(time_point now, std::chrono::minutes interval) const {
    if (!Lagging()) return false;
    if (now - *lagSince_ >= interval) return true;
    return restingSince_ && now - *restingSince_ >= kRestDelay;
}

}  // namespace orv
