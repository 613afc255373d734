/*
 * Uploads one local file as a multipart upload whose parts are sent by several threads, and can
 * resume after an interruption from a JSON checkpoint file. UploadFile stats the source,
 * normalizes the input, then loads a matching checkpoint or lays out new parts, creates the upload
 * when no UploadID is known yet, and hands over to uploadPart. There a scheduler thread feeds part
 * indexes to worker threads, while the calling thread collects the outcomes, updates the
 * checkpoint and posts part events. The checkpoint object is thus written by the calling thread
 * alone; workers share the queues, the abort flag and the progress counters, each under a lock.
 * Completion is requested once every part is finished, and the combined part checksums are then
 * compared with the one the server returned.
 */
#include "kiv/upload_file.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kiv/internal/check.h"
#include "kiv/consts.h"
#include "kiv/crc.h"
#include "kiv/internal/crypto.h"
#include "kiv/internal/type_internal.h"
#include "kiv/util.h"
#include "platform/files.h"

namespace kiv {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Paths are carried as UTF-8 strings and converted here, because building an fs::path straight
// from a narrow string would use the native encoding on Windows.
fs::path toPath(const std::string& utf8) { return platform::PathFromUtf8(utf8); }
std::string toText(const fs::path& path) { return platform::PathToUtf8(path); }

// ---------------------------------------------------------------------------------------------
// JSON reading: keys matched without regard to case; a value of the wrong type is skipped.

const nlohmann::json* findKey(const nlohmann::json& obj, std::string_view key) {
    // The returned pointer refers into obj, so it is valid only while obj lives and is not
    // modified. A value that is not an object gives null, which lets callers pass array elements
    // unchecked.
    if (!obj.is_object()) return nullptr;
    const std::string lower = ToLower(key);
    const nlohmann::json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // An exact match wins at once, even after a looser one was remembered. With both "BUCKET"
        // and "Bucket" present, a search for "Bucket" first notes "BUCKET" and then returns
        // "Bucket".
        if (it.key() == key) return &it.value();
        if (!found && ToLower(it.key()) == lower) found = &it.value();
    }
    return found;
}

// Accepts both digit cases and rejects an odd length or any other character as a whole, so a
// caller never gets half-decoded bytes. "4a" gives 4 * 16 + 10 = 74, the byte 'J'.
std::optional<std::string> fromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// A text value; the exact bytes of one that is not UTF-8 come from the key + "Hex" beside it.
void readString(const nlohmann::json& obj, std::string_view key, std::string& dst) {
    // The plain text is read first and then overwritten by the hex form if that decodes. A damaged
    // hex value therefore leaves the readable text in place, and with neither key present dst
    // keeps its old value.
    if (const auto* v = findKey(obj, key); v && v->is_string()) dst = v->get<std::string>();
    if (const auto* v = findKey(obj, std::string(key) + "Hex"); v && v->is_string()) {
        if (auto exact = fromHex(v->get<std::string>())) dst = std::move(*exact);
    }
}

void readInt(const nlohmann::json& obj, std::string_view key, int64_t& dst) {
    const auto* v = findKey(obj, key);
    // A number with a fraction or exponent is stored as floating point by the parser and is
    // skipped here, not rounded.
    if (!v || !v->is_number_integer()) return;
    // The library would convert a larger unsigned value silently, and it would come out negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return;
    dst = v->get<int64_t>();
}

void readUint(const nlohmann::json& obj, std::string_view key, uint64_t& dst) {
    const auto* v = findKey(obj, key);
    // The parser stores non-negative integers as unsigned, so this accepts 0 and up, while a
    // negative number leaves dst unchanged.
    if (v && v->is_number_unsigned()) dst = v->get<uint64_t>();
}

void readBool(const nlohmann::json& obj, std::string_view key, bool& dst) {
    if (const auto* v = findKey(obj, key); v && v->is_boolean()) dst = v->get<bool>();
}

// Encodes three bytes into four characters, filling a short last group with '='. A 16-byte digest
// takes six groups; the last holds a single byte, so the result is 24 characters ending in "==".
std::string base64UrlPadded(const unsigned char* data, size_t n) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        // Missing bytes of the last group stay zero in v, and the matching output characters are
        // replaced by '=' below.
        if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < n) v |= data[i + 2];
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += i + 1 < n ? tbl[(v >> 6) & 63] : '=';
        out += i + 2 < n ? tbl[v & 63] : '=';
    }
    return out;
}

// Returns true only if the platform call reported no error text. The callers here ignore the
// result, since a leftover checkpoint is checked again before it is used.
bool removeFile(const std::string& path) {
    if (path.empty()) return false;
    return platform::RemoveFile(path).empty();
}

// ---------------------------------------------------------------------------------------------
// Checkpoint file handling.

Error writeToFile(const uploadCheckpoint& cp) {
    // Marshal returns nothing when encoding throws, and then the file on disk is left untouched.
    // Whether a failure matters is up to the caller: it is fatal when the checkpoint is first
    // created and ignored after that.
    auto text = cp.Marshal();
    if (!text) return InvalidMarshal();
    if (const std::string why = platform::WriteWholeFile(cp.checkpointPath, *text); !why.empty()) {
        Error cause = NewError(fmt::format("write {}: {}", cp.checkpointPath, why));
        return NewClientError(cause.Text(), cause);
    }
    return {};
}

Error checkAndCreateDir(const std::string& checkpointPath) {
    fs::path dir = toPath(checkpointPath).parent_path();
    // A bare file name has no parent path and refers to the current directory, so there is nothing
    // to create.
    if (dir.empty()) return {};
    std::error_code ec;
    auto st = fs::status(dir, ec);
    // A failed status query also counts as "does not exist" here. The creation below then runs
    // into the same problem and reports it through ec.
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) {
            // Takes the message text from the standard error and attaches a more specific cause,
            // so both failures of this function show the same message.
            return NewClientError(InvalidCheckpointFilePath().As<KivClientError>()->Message(),
                                  NewError("dir name same as file name. "));
        }
        return {};
    }
    fs::create_directories(dir, ec);
    if (ec) {
        return NewClientError(InvalidCheckpointFilePath().As<KivClientError>()->Message(),
                              NewError(fmt::format("mkdir {}: {}", toText(dir), ec.message())));
    }
    return {};
}

// What the upload needs to know about the source file. The size and the modification time in
// seconds are also stored in the checkpoint and must be equal for a later call to resume.
struct fileStat {
    int64_t size = 0;
    int64_t mtime = 0;
    bool isDir = false;
};

// ---------------------------------------------------------------------------------------------
// Progress across the parts of one upload: two counters shared by every part body. Several
// workers read at once; one lock makes counting a read and reporting it one step, so that the
// reported counts never go down and nothing is reported after the upload's last byte.

struct sharedCounters {
    std::mutex mu;
    // Bytes of the whole file accounted for so far. It does not start at zero on a resumed upload,
    // because uploadPart first adds the sizes of the parts already finished.
    int64_t consumed = 0;
    // Bytes read since the last progress report; set back to zero with each report.
    int64_t subtotal = 0;
};

// Wraps the body of one part and reports reads to the listener in terms of the whole file. Each
// part has its own instance, and all of them share one sharedCounters.
class parallelReadCloserWithListener final : public Reader {
public:
    parallelReadCloserWithListener(std::shared_ptr<DataTransferListener> listener, ReaderPtr base,
                                   std::shared_ptr<sharedCounters> counters, int64_t total)
        : listener_(std::move(listener)), base_(std::move(base)), c_(std::move(counters)), total_(total) {}

    std::expected<size_t, Error> Read(char* buf, size_t n) override {
        // The read itself happens outside the lock so that workers can read in parallel. Capping
        // the piece size keeps a large buffer from turning into one big jump in the progress.
        auto r = base_->Read(buf, std::min(n, kProgressPiece));
        if (!r) {
            DataTransferStatus st;
            st.Type = DataTransferType::TransferFailed;
            listener_->DataTransferStatusChange(st);
            return r;
        }
        if (*r > 0) {
            const auto k = static_cast<int64_t>(*r);
            // The lock stays held while the listener is called, so a slow listener delays the
            // counting of all workers.
            std::lock_guard lock(c_->mu);
            c_->subtotal += k;
            c_->consumed += k;
            if (c_->subtotal >= DefaultProgressCallbackSize) {
                progress(c_->subtotal, c_->consumed);
                c_->subtotal = 0;
            }
            // The end is recognized by the shared sum and not by any one part. If 10 of 25 bytes
            // were finished earlier, the counter starts at 10 and reaches 25 after 15 more bytes,
            // whichever part delivers the last of them. A remainder below the reporting threshold
            // is flushed first, so the progress reports add up before the success is announced.
            if (c_->consumed == total_) {
                if (c_->subtotal != 0) progress(c_->subtotal, c_->consumed);
                c_->subtotal = 0;
                DataTransferStatus st;
                st.Type = DataTransferType::TransferSucceeded;
                st.ConsumedBytes = c_->consumed;
                st.TotalBytes = total_;
                st.RetryCount = -1;
                listener_->DataTransferStatusChange(st);
            }
        }
        return r;
    }
    int64_t Length() const override { return base_->Length(); }
    void Close() override { base_->Close(); }

private:
    void progress(int64_t once, int64_t consumed) {
        DataTransferStatus st;
        st.Type = DataTransferType::TransferProgress;
        st.RWOnceBytes = once;
        st.ConsumedBytes = consumed;
        st.TotalBytes = total_;
        st.RetryCount = -1;
        listener_->DataTransferStatusChange(st);
    }

    std::shared_ptr<DataTransferListener> listener_;
    ReaderPtr base_;
    std::shared_ptr<sharedCounters> c_;
    int64_t total_;
};

// ---------------------------------------------------------------------------------------------
// One part's work.

struct partOutcome {
    bool ok = false;
    uploadPartInfo part;
    Error err;
};

// All that a worker needs to send one part. The client and input are borrowed pointers, so both
// must outlive the worker threads; uploadPart ensures this by joining the threads before it
// returns.
struct uploadTask {
    const ClientV2* client = nullptr;
    const UploadFileInput* input = nullptr;
    std::shared_ptr<sharedCounters> counters;
    Context ctx;
    int64_t total = 0;
    std::string UploadID;
    std::string ContentMD5;
    int PartNumber = 0;
    uint64_t Offset = 0;
    int64_t PartSize = 0;

    // Runs in a worker thread and touches no checkpoint state; the result travels back through the
    // returned value. Each call opens the file anew, so parallel parts do not disturb each other's
    // read position.
    partOutcome do_() const {
        partOutcome out;
        auto file = FileReader::Open(input->FilePath);
        if (!file) {
            out.err = NewClientError(file.error().Text(), file.error());
            return out;
        }
        std::shared_ptr<FileReader> fr = *file;
        // Closes the file on every way out of this function, including an exception from the
        // request.
        struct Closer {
            FileReader& f;
            ~Closer() { f.Close(); }
        } closer{*fr};
        if (auto pos = fr->Seek(static_cast<int64_t>(Offset), Whence::Start); !pos) {
            out.err = NewClientError(pos.error().Text(), pos.error());
            return out;
        }
        // The readers are nested from the inside out: the limit stops the body at the end of this
        // part, the listener wrapper counts what is read, and the rate limiter is outermost and so
        // paces the counted reads as well.
        ReaderPtr body = std::make_shared<LimitedReader>(fr, PartSize);
        if (input->DataTransferListener) {
            body = std::make_shared<parallelReadCloserWithListener>(input->DataTransferListener, body, counters, total);
        }
        if (input->RateLimiter) {
            body = std::make_shared<ReadCloserWithLimiter>(input->RateLimiter, body, client->GetClient().clock);
        }
        UploadPartV2Input in;
        in.Bucket = input->Bucket;
        in.Key = input->Key;
        in.UploadID = UploadID;
        in.PartNumber = PartNumber;
        in.ContentMD5 = ContentMD5;
        in.SSECAlgorithm = input->SSECAlgorithm;
        in.SSECKey = input->SSECKey;
        in.SSECKeyMD5 = input->SSECKeyMD5;
        in.ServerSideEncryption = input->ServerSideEncryption;
        in.ServerSideEncryptionKeyID = input->ServerSideEncryptionKeyID;
        in.TrafficLimit = input->TrafficLimit;
        in.Content = body;
        // The length is given explicitly because the body covers one slice of the file. It matches
        // the limit set on the reader above.
        in.ContentLength = PartSize;
        auto res = client->UploadPartV2(ctx, in);
        if (!res) {
            out.err = res.error();
            return out;
        }
        // Without its entity tag a part cannot be named when completing: such an answer fails the
        // part like any other failure, so that it is sent again.
        if (res->ETag.empty()) {
            KivError base;
            base.Message = fmt::format("kiv: the answer to part {} has no ETag", PartNumber);
            base.EcCode = res->Info.EcCode;
            base.ReqID = res->Info.RequestID;
            out.err = MakeError<KivServerError>(std::move(base), res->Info, "", "", "", "");
            return out;
        }
        out.ok = true;
        out.part.PartNumber = res->PartNumber;
        out.part.PartSize = PartSize;
        out.part.Offset = Offset;
        out.part.ETag = res->ETag;
        out.part.HashCrc64ecma = res->HashCrc64ecma;
        out.part.IsCompleted = true;
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// The worker pool of one upload. One lock guards the task queue, the outcome hand-over and the
// abort signal; outcomes pass one at a time from a worker to the waiting caller.

class taskGroupImpl {
public:
    using PostEvent = std::function<void(int, const uploadPartInfo*, const Error&)>;

    // The checkpoint is held by reference and changed by Wait, so it must outlive the group. The
    // queue is bounded by the smaller of the thread count and DefaultTaskBufferSize.
    taskGroupImpl(std::vector<uploadTask> tasks, int routinesNum, uploadCheckpoint& cp, bool enableCheckPoint,
                  PostEvent postEvent, std::function<void()> cancel)
        : tasks_(std::move(tasks)),
          routinesNum_(routinesNum),
          taskCap_(static_cast<size_t>(std::min(routinesNum, DefaultTaskBufferSize))),
          checkPoint_(cp),
          enableCheckPoint_(enableCheckPoint),
          postEvent_(std::move(postEvent)),
          cancel_(std::move(cancel)) {}

    ~taskGroupImpl() { Join(); }

    // Workers may start before Scheduler runs; they wait until an index is queued or the queue is
    // closed. Both methods add to threads_ from the calling thread, so that vector needs no lock.
    void RunWorker() {
        for (int i = 0; i < routinesNum_; ++i) threads_.emplace_back([this] { worker(); });
    }

    void Scheduler() {
        threads_.emplace_back([this] {
            for (size_t i = 0; i < tasks_.size(); ++i) {
                std::unique_lock lock(mu_);
                // Waits for room in the bounded queue. Watching abort_ as well is what lets this
                // thread end when the workers have stopped taking tasks.
                cv_.wait(lock, [&] { return abort_ || taskQueue_.size() < taskCap_; });
                if (abort_) return;
                taskQueue_.push_back(i);
                cv_.notify_all();
            }
            std::lock_guard lock(mu_);
            // Tells workers that an empty queue now means the end and not just a scheduler that
            // has fallen behind.
            taskClosed_ = true;
            cv_.notify_all();
        });
    }

    // Collects the outcomes in the caller's thread: the successes, and the error that stopped
    // waiting early (a refused part).
    std::pair<size_t, Error> Wait() {
        // Runs until each task has given one outcome. With three tasks of which one fails with
        // status 500, it returns two successes and no error; the caller notices the failure by
        // comparing the count with the number of tasks.
        size_t successes = 0, failures = 0;
        while (successes + failures < tasks_.size()) {
            partOutcome o;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !outcomes_.empty(); });
                o = std::move(outcomes_.front());
                outcomes_.pop_front();
            }
            if (o.ok) {
                // Part numbers start at 1 and the list at 0, so part 3 is stored in PartsInfo[2].
                const size_t idx = static_cast<size_t>(o.part.PartNumber - 1);
                if (idx < checkPoint_.PartsInfo.size()) {
                    // Points into the checkpoint and not at a copy, so the checkpoint must stay
                    // where it is for as long as the part info is used.
                    o.part.uploadID = &checkPoint_.UploadID;
                    checkPoint_.PartsInfo[idx] = o.part;
                }
                // Written after each finished part so that an interruption loses only the parts
                // still under way. A failed write is ignored, because the upload itself can go on
                // without it.
                if (enableCheckPoint_) (void)writeToFile(checkPoint_);
                postEvent_(UploadEventUploadPartSucceed, &o.part, Error());
                ++successes;
                release();
                continue;
            }
            // Stays 0 for errors that carry no HTTP status, such as a source file that cannot be
            // opened. These count as ordinary part failures.
            int status = 0;
            if (const auto* se = o.err.As<KivServerError>())
                status = se->Info().StatusCode;
            else if (const auto* ue = o.err.As<UnexpectedStatusCodeError>())
                status = ue->StatusCode();
            // These statuses stop the whole upload. The worker is deliberately not released:
            // raising the abort first wakes it and makes it leave without taking another task.
            if (status == 403 || status == 404 || status == 405) {
                raiseAbort();
                if (enableCheckPoint_) removeFile(checkPoint_.GetCheckPointFilePath());
                postEvent_(UploadEventUploadPartAborted, nullptr, o.err);
                return {successes, NewError(fmt::format("status code not service error, err:{}. ", o.err.Text()))};
            }
            // Any other failure costs just this part. The remaining parts are still sent, and with
            // checkpoints enabled a later call has less left to do.
            postEvent_(UploadEventUploadPartFailed, nullptr, o.err);
            ++failures;
            release();
        }
        return {successes, Error()};
    }

    // Returns once all threads have ended, which requires that Wait has handled each outcome or
    // has raised the abort; before that, workers are still waiting to be released. A second call
    // finds an empty list and does nothing, so the destructor can call it again.
    void Join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

private:
    // Lets the worker whose outcome was just handled take its next task. It is released only once
    // the outcome is dealt with, so that no part starts after one that stops the upload.
    void release() {
        std::lock_guard lock(mu_);
        ++taken_;
        cv_.notify_all();
    }

    void raiseAbort() {
        {
            // The flag is set under the lock so that no waiting thread can miss it between
            // checking its condition and going to sleep.
            std::lock_guard lock(mu_);
            abort_ = true;
            cv_.notify_all();
        }
        // Called after the lock is released. It cancels the context shared by the part requests,
        // so that requests under way can end early.
        if (cancel_) cancel_();
    }

    void worker() {
        while (true) {
            size_t idx;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return abort_ || !taskQueue_.empty() || taskClosed_; });
                // After the wait, an empty queue without an abort means the queue was closed.
                // Tasks still queued at closing time are therefore worked off before the thread
                // ends.
                if (abort_ || taskQueue_.empty()) return;
                idx = taskQueue_.front();
                taskQueue_.pop_front();
                // Wakes the scheduler, which may be waiting for the slot just freed.
                cv_.notify_all();
            }
            partOutcome o;
            // An exception leaving a thread function would terminate the process. Turning it into
            // a failed outcome also keeps the count right that Wait relies on to finish.
            try {
                o = tasks_[idx].do_();
            } catch (const std::exception& e) {
                o.ok = false;
                o.err = NewClientError(e.what());
            }
            std::unique_lock lock(mu_);
            // After an abort Wait no longer collects, so a late outcome is dropped, even a
            // successful one.
            if (abort_) return;
            // The ticket is drawn under the same lock as the push, so ticket order equals queue
            // order. If two workers hold tickets 1 and 2, the first release sets taken_ to 1: the
            // first worker goes on, while the second still waits for taken_ to reach 2.
            const uint64_t ticket = ++handed_;
            outcomes_.push_back(std::move(o));
            cv_.notify_all();
            cv_.wait(lock, [&] { return abort_ || taken_ >= ticket; });
            if (abort_) return;
        }
    }

    std::vector<uploadTask> tasks_;
    int routinesNum_;
    size_t taskCap_;
    uploadCheckpoint& checkPoint_;
    bool enableCheckPoint_;
    PostEvent postEvent_;
    std::function<void()> cancel_;

    std::mutex mu_;
    // One condition variable serves the scheduler, the workers and Wait, each with its own
    // condition. That is why notify_all is used throughout: notify_one could wake a thread whose
    // condition has not changed and leave the right one asleep.
    std::condition_variable cv_;
    bool abort_ = false;
    std::deque<size_t> taskQueue_;
    bool taskClosed_ = false;
    std::deque<partOutcome> outcomes_;
    // Outcomes handed over by workers and outcomes dealt with by Wait. taken_ never exceeds
    // handed_.
    uint64_t handed_ = 0, taken_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checkpoint encoding.

namespace {

// Relies on the library's default of throwing a type_error when it serializes a string with
// invalid UTF-8.
bool isUtf8(const std::string& text) {
    try {
        (void)ojson(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// JSON text is UTF-8 only. A value that is not (a file name in a legacy encoding, say) is
// written readable, its invalid bytes shown as U+FFFD, and exactly, hex-encoded, under the key
// with "Hex" appended, which the reader prefers.
void putText(ojson& j, const std::string& key, const std::string& value) {
    // The raw bytes are stored even when invalid; the replacement characters appear only when
    // Marshal serializes the document.
    j[key] = value;
    if (isUtf8(value)) return;
    static const char* digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(value.size() * 2);
    // The unsigned type matters: with a signed char, bytes from 0x80 up would shift to a negative
    // index. 0xE9 gives digits[14] and digits[9], "e9".
    for (unsigned char c : value) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    j[key + "Hex"] = std::move(hex);
}

}  // namespace

// Empty strings and a zero time or checksum are left out, which loses nothing because Unmarshal
// leaves absent fields at their defaults. The checkpoint's own path and the parts' uploadID
// pointers are not stored, as they have a meaning only within the running process. A new field
// must be added to both this method and Unmarshal.
std::optional<std::string> uploadCheckpoint::Marshal() const {
    try {
        ojson j = ojson::object();
        if (!Bucket.empty()) putText(j, "Bucket", Bucket);
        if (!Key.empty()) putText(j, "Key", Key);
        if (!UploadID.empty()) putText(j, "UploadID", UploadID);
        j["PartSize"] = PartSize;
        if (!SSECAlgorithm.empty()) putText(j, "SSECAlgorithm", SSECAlgorithm);
        if (!SSECKeyMD5.empty()) putText(j, "SSECKeyMD5", SSECKeyMD5);
        if (!EncodingType.empty()) putText(j, "EncodingType", EncodingType);
        if (!FilePath.empty()) putText(j, "FilePath", FilePath);
        ojson fi = ojson::object();
        if (FileInfo.LastModified != 0) fi["LastModified"] = FileInfo.LastModified;
        fi["Size"] = FileInfo.Size;
        j["FileInfo"] = std::move(fi);
        if (!PartsInfo.empty()) {
            ojson parts = ojson::array();
            for (const auto& p : PartsInfo) {
                ojson pj = ojson::object();
                pj["PartNumber"] = p.PartNumber;
                pj["PartSize"] = p.PartSize;
                pj["Offset"] = p.Offset;
                if (!p.ETag.empty()) putText(pj, "ETag", p.ETag);
                if (p.HashCrc64ecma != 0) pj["HashCrc64Ecma"] = p.HashCrc64ecma;
                pj["IsCompleted"] = p.IsCompleted;
                parts.push_back(std::move(pj));
            }
            j["PartsInfo"] = std::move(parts);
        }
        // The replace handler is required: the default one would throw on the invalid bytes that
        // putText may have stored. The -1 puts the text on a single line.
        return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns false only if the text is not a JSON object. Missing or mistyped fields pass silently
// with the values they had, so a true result does not mean the checkpoint can be used; Valid
// decides that.
bool uploadCheckpoint::Unmarshal(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    readString(j, "Bucket", Bucket);
    readString(j, "Key", Key);
    readString(j, "UploadID", UploadID);
    readInt(j, "PartSize", PartSize);
    readString(j, "SSECAlgorithm", SSECAlgorithm);
    readString(j, "SSECKeyMD5", SSECKeyMD5);
    readString(j, "EncodingType", EncodingType);
    readString(j, "FilePath", FilePath);
    if (const auto* fi = findKey(j, "FileInfo"); fi && fi->is_object()) {
        readInt(*fi, "LastModified", FileInfo.LastModified);
        readInt(*fi, "Size", FileInfo.Size);
    }
    if (const auto* parts = findKey(j, "PartsInfo"); parts && parts->is_array()) {
        // The stored list replaces the current one instead of being added to it. An element that
        // is not an object becomes a default part with number 0, which Valid refuses.
        PartsInfo.clear();
        for (const auto& pj : *parts) {
            uploadPartInfo p;
            int64_t number = 0;
            readInt(pj, "PartNumber", number);
            // Without this check the cast could turn a huge number into a plausible one:
            // 4294967297 would be cut down to 1. Zero is never a valid part number, so Valid
            // rejects the list.
            if (number < INT32_MIN || number > INT32_MAX) number = 0;
            p.PartNumber = static_cast<int>(number);
            readInt(pj, "PartSize", p.PartSize);
            readUint(pj, "Offset", p.Offset);
            readString(pj, "ETag", p.ETag);
            readUint(pj, "HashCrc64Ecma", p.HashCrc64ecma);
            readBool(pj, "IsCompleted", p.IsCompleted);
            PartsInfo.push_back(std::move(p));
        }
    }
    return true;
}

bool uploadCheckpoint::Valid(const std::string& bucket, const std::string& key, const std::string& filePath,
                             int64_t size, int64_t lastModified) const {
    // Without an UploadID there is nothing to resume, so a checkpoint that was written before its
    // upload was created is refused here as well.
    if (UploadID.empty() || Bucket != bucket || Key != key || FilePath != filePath) return false;
    // A changed size or time suggests that the file was modified, and parts sent earlier could
    // then hold old content. The part size asked for in the current call is not compared; a
    // resumed upload keeps the layout stored with it.
    if (FileInfo.Size != size || FileInfo.LastModified != lastModified) return false;
    // The parts must lay out the whole file in order; a list that does not would complete an
    // object with missing or repeated bytes.
    if (PartsInfo.empty() || static_cast<int64_t>(PartsInfo.size()) > MaxUploadPartNum) return false;
    // The offset at which the next part has to begin. For a 25-byte file with parts of 10, 10 and
    // 5 it goes 0, 10, 20, 25 and ends equal to the size; a gap, an overlap or a missing tail
    // breaks one of the comparisons.
    uint64_t next = 0;
    for (size_t i = 0; i < PartsInfo.size(); ++i) {
        const auto& p = PartsInfo[i];
        if (p.PartNumber != static_cast<int>(i + 1) || p.Offset != next || p.PartSize < 0) return false;
        // A part without bytes is accepted only for an empty file, which initUploadPartsInfo
        // describes in this way.
        if (p.PartSize == 0 && size != 0) return false;
        next += static_cast<uint64_t>(p.PartSize);
    }
    return next == static_cast<uint64_t>(size);
}

// ---------------------------------------------------------------------------------------------
// Paths and layout.

std::string checkpointPathMd5(const std::string& bucket, const std::string& key) {
    // Ties the checkpoint name to the target object, so that uploading one file to two keys uses
    // two checkpoints. The URL variant of base64 has no '/', which would otherwise split the file
    // name.
    const std::string text = bucket + "." + key;
    const auto md = crypto::Md5(text);
    return base64UrlPadded(md.data(), md.size());
}

// Failure to open, read or parse all give nullopt, so the caller treats a missing and a damaged
// checkpoint alike. ReadAll is given a limit of 64 << 20 = 67108864 bytes.
std::optional<uploadCheckpoint> readUploadCheckpoint(const std::string& path) {
    auto r = FileReader::Open(path);
    if (!r) return std::nullopt;
    auto text = ReadAll(**r, 64 << 20);
    if (!text) return std::nullopt;
    uploadCheckpoint cp;
    if (!cp.Unmarshal(*text)) return std::nullopt;
    // The path is not part of the stored text and has to be set again, or later writes would have
    // no target.
    cp.checkpointPath = path;
    return cp;
}

std::string getUploadCheckpointFilePath(const std::string& checkpointFile, const std::string& filePath,
                                        const std::string& bucket, const std::string& key) {
    // The generated name consists of the source file name, the digest of the target and a suffix.
    // It is used unless checkpointFile names a file itself.
    const std::string name = toText(toPath(filePath).filename()) + "." + checkpointPathMd5(bucket, key) +
                             std::string(kUploadCheckpointSuffix);
    if (checkpointFile.empty()) {
        // With no path given, the checkpoint goes beside the source file.
        fs::path dir = toPath(filePath).parent_path();
        return dir.empty() ? name : toText(dir / toPath(name));
    }
    const char last = checkpointFile.back();
    const bool endsInSeparator = last == '/' || last == static_cast<char>(fs::path::preferred_separator);
    auto st = platform::StatFile(checkpointFile);
    // What exists on disk decides first. Only if the path cannot be examined does a trailing
    // separator count, so a missing "cp/" is taken as a directory and a missing "cp" as a file
    // name.
    bool isDir = st ? st->isDirectory : endsInSeparator;
    if (isDir) return toText((toPath(checkpointFile) / toPath(name)).lexically_normal());
    return checkpointFile;
}

// Splits the file into consecutive parts numbered from 1. partSize must be positive, which
// validateUploadInput sees to by its range check.
std::expected<std::vector<uploadPartInfo>, Error> initUploadPartsInfo(int64_t size, int64_t partSize) {
    std::vector<uploadPartInfo> parts;
    // An empty file still gets one part of length 0, so that there is something to upload and to
    // name when completing.
    if (size == 0) {
        uploadPartInfo p;
        p.PartNumber = 1;
        parts.push_back(p);
        return parts;
    }
    // Rounds up without adding to size, which could overflow for very large values. 25 bytes in
    // parts of 10 give 2 + 1 = 3.
    const int64_t n = size / partSize + (size % partSize != 0 ? 1 : 0);
    if (n > MaxUploadPartNum) return std::unexpected(InvalidFilePartNum());
    parts.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        uploadPartInfo p;
        p.PartNumber = static_cast<int>(i + 1);
        p.PartSize = partSize;
        p.Offset = static_cast<uint64_t>(i * partSize);
        parts.push_back(p);
    }
    // The last part carries the remainder. In the same example the offsets are 0, 10 and 20, and
    // the last size shrinks from 10 to 5. If the division leaves no remainder, the last part keeps
    // its full size.
    if (size % partSize != 0) parts.back().PartSize = size % partSize;
    return parts;
}

// Computes the checksum of the whole file from the parts' checksums without reading the file
// again. The parts must be in file order, and each step needs the length of the part being
// appended.
uint64_t combineCRCInParts(const std::vector<uploadPartInfo>& parts) {
    if (parts.empty()) return 0;
    uint64_t crc = parts[0].HashCrc64ecma;
    for (size_t i = 1; i < parts.size(); ++i) {
        crc = CRC64Combine(crc, parts[i].HashCrc64ecma, static_cast<uint64_t>(parts[i].PartSize));
    }
    return crc;
}

// ---------------------------------------------------------------------------------------------
// The upload.

namespace {

// Besides checking, this fills in defaults in the caller's copy: the part size, the final
// checkpoint path and the thread count. It has to run before getUploadCheckpoint, which uses the
// resolved path and the part size.
Error validateUploadInput(const ClientV2& client, UploadFileInput& in, const fileStat& st) {
    if (auto err = isValidNames(in.Bucket, in.Key, client.GetClient().isCustomDomain)) return err;
    if (in.PartSize == 0) in.PartSize = DefaultPartSize;
    if (in.PartSize < MinPartSize || in.PartSize > MaxPartSize) return InvalidPartSize();
    if (st.isDir) return NewClientError("kiv: does not support directory, please specific your file path.");
    if (in.EnableCheckpoint) {
        in.CheckpointFile = getUploadCheckpointFilePath(in.CheckpointFile, in.FilePath, in.Bucket, in.Key);
    }
    // Puts the thread count between 1 and MaxUploadTaskNum instead of refusing it; -3 becomes 1.
    if (in.TaskNum <= 0) in.TaskNum = 1;
    if (in.TaskNum > MaxUploadTaskNum) in.TaskNum = MaxUploadTaskNum;
    return {};
}

// UploadID stays empty here, and that is how UploadFile knows that an upload still has to be
// created.
std::expected<uploadCheckpoint, Error> initUploadCheckpoint(const UploadFileInput& in, const fileStat& st) {
    uploadCheckpoint cp;
    cp.checkpointPath = in.CheckpointFile;
    cp.Bucket = in.Bucket;
    cp.Key = in.Key;
    cp.PartSize = in.PartSize;
    cp.SSECAlgorithm = in.SSECAlgorithm;
    cp.SSECKeyMD5 = in.SSECKeyMD5;
    cp.EncodingType = in.ContentEncoding;
    cp.FilePath = in.FilePath;
    cp.FileInfo.Size = st.size;
    cp.FileInfo.LastModified = st.mtime;
    auto parts = initUploadPartsInfo(st.size, in.PartSize);
    if (!parts) return std::unexpected(parts.error());
    cp.PartsInfo = std::move(*parts);
    return cp;
}

std::expected<uploadCheckpoint, Error> getUploadCheckpoint(const ClientV2& client, const Context& ctx,
                                                           const UploadFileInput& in, const fileStat& st) {
    if (!in.EnableCheckpoint) return initUploadCheckpoint(in, st);

    // An unreadable checkpoint becomes an empty one. Its empty UploadID fails the check below and
    // also skips the abort, so the upload starts afresh.
    uploadCheckpoint loaded = readUploadCheckpoint(in.CheckpointFile).value_or(uploadCheckpoint{});
    if (loaded.Valid(in.Bucket, in.Key, in.FilePath, st.size, st.mtime)) {
        loaded.checkpointPath = in.CheckpointFile;
        // These pointers are set by Wait for parts finished in the current call; parts taken from
        // the file start without one.
        for (auto& p : loaded.PartsInfo) p.uploadID = nullptr;
        return loaded;
    }
    // The old checkpoint names an upload that no longer fits this call. It is aborted before its
    // file is overwritten, since afterwards nothing would remember its ID. A failed abort is only
    // logged and does not hold up the new upload.
    if (!loaded.Bucket.empty() && !loaded.Key.empty() && !loaded.UploadID.empty()) {
        AbortMultipartUploadInput abort{loaded.Bucket, loaded.Key, loaded.UploadID};
        auto res = client.AbortMultipartUpload(ctx, abort);
        if (!res && client.GetClient().logger) {
            client.GetClient().logger->Debug(
                fmt::format("fail to abort upload task: {}, err:{}", loaded.UploadID, res.error().Text()));
        }
    }
    if (auto err = checkAndCreateDir(in.CheckpointFile)) return std::unexpected(err);
    // Shows early whether the file can be written at all, before anything is created on the
    // server. An empty file left behind by an interruption here does not parse as JSON and is
    // treated as no checkpoint.
    if (const std::string why = platform::WriteWholeFile(in.CheckpointFile, ""); !why.empty()) {
        return std::unexpected(NewClientError("kiv: create checkpoint file failed",
                                              NewError(fmt::format("open {}: {}", in.CheckpointFile, why))));
    }
    auto cp = initUploadCheckpoint(in, st);
    if (!cp) return cp;
    // Unlike the later writes, this one must succeed.
    if (auto err = writeToFile(*cp)) return std::unexpected(err);
    return cp;
}

// Fills in the parts common to all upload events. It holds references to the input and the
// checkpoint, so both must outlive it. Because the checkpoint is read when an event is posted, an
// UploadID set after construction is still seen.
class eventPoster {
public:
    eventPoster(const UploadFileInput& in, const uploadCheckpoint& cp) : in_(in), cp_(cp) {}
    void PostEvent(int type, const uploadPartInfo* part, const Error& err) const {
        if (!in_.UploadEventListener) return;
        UploadEvent ev;
        ev.Type = type;
        ev.Err = err;
        ev.Bucket = in_.Bucket;
        ev.Key = in_.Key;
        // The event carries pointers into data owned by the running UploadFile call. A listener
        // that wants to keep these values has to copy them.
        ev.CheckpointFile = &in_.CheckpointFile;
        // When creation failed there is no ID to report, so the pointer is left as it is by
        // default.
        if (type != UploadEventCreateMultipartUploadFailed) ev.UploadID = &cp_.UploadID;
        ev.UploadPartInfo = part;
        in_.UploadEventListener->EventChange(ev);
    }

private:
    const UploadFileInput& in_;
    const uploadCheckpoint& cp_;
};

std::expected<UploadFileOutput, Error> uploadPart(const ClientV2& client, const Context& ctx, const UploadFileInput& in,
                                                  uploadCheckpoint& cp, const eventPoster& poster) {
    auto counters = std::make_shared<sharedCounters>();
    // The parts get a context of their own. Cancelling it after a refused part leaves ctx usable
    // for the abort request that follows.
    auto [taskCtx, cancel] = ctx.WithCancel();

    std::vector<uploadTask> tasks;
    for (const auto& p : cp.PartsInfo) {
        if (p.IsCompleted) {
            // Parts finished earlier count as transferred, so that progress continues from there
            // and the sum can reach the file size. No lock is needed, as no worker exists yet.
            counters->consumed += p.PartSize;
            continue;
        }
        uploadTask t;
        t.client = &client;
        t.input = &in;
        t.counters = counters;
        t.ctx = taskCtx;
        t.total = cp.FileInfo.Size;
        t.UploadID = cp.UploadID;
        t.PartNumber = p.PartNumber;
        t.Offset = p.Offset;
        t.PartSize = p.PartSize;
        tasks.push_back(std::move(t));
    }
    const size_t taskCount = tasks.size();
    // No more threads than parts: 8 requested threads for 3 open parts give 3. If all parts were
    // finished by an earlier call, this is 0, Wait returns at once, and only the completion
    // remains.
    const int routines = static_cast<int>(std::min<size_t>(static_cast<size_t>(in.TaskNum), taskCount));

    size_t successes = 0;
    Error waitErr;
    {
        taskGroupImpl group(
            std::move(tasks), routines, cp, in.EnableCheckpoint,
            [&poster](int type, const uploadPartInfo* part, const Error& err) { poster.PostEvent(type, part, err); },
            cancel);
        if (taskCount > 0) group.RunWorker();
        // Posted after the workers exist but before the scheduler queues anything, so no progress
        // report can come ahead of the start.
        if (in.DataTransferListener) {
            DataTransferStatus st;
            st.Type = DataTransferType::TransferStarted;
            st.TotalBytes = cp.FileInfo.Size;
            in.DataTransferListener->DataTransferStatusChange(st);
        }
        if (taskCount > 0) group.Scheduler();
        std::tie(successes, waitErr) = group.Wait();
        // Set only when a refused part stopped the upload; ordinary part failures show up in the
        // count further down. If the abort request itself fails, its error is returned in place of
        // the part's.
        if (waitErr) {
            AbortMultipartUploadInput abort{in.Bucket, in.Key, cp.UploadID};
            auto res = client.AbortMultipartUpload(ctx, abort);
            if (in.EnableCheckpoint) removeFile(in.CheckpointFile);
            group.Join();
            if (!res) return std::unexpected(res.error());
            return std::unexpected(waitErr);
        }
        group.Join();
    }
    // The upload is not aborted here and the checkpoint file stays, so that a later call can
    // resume and send just the missing parts.
    if (successes < taskCount) return std::unexpected(NewClientError("kiv: some upload tasks failed."));

    CompleteMultipartUploadV2Input complete;
    complete.Bucket = in.Bucket;
    complete.Key = in.Key;
    complete.UploadID = cp.UploadID;
    // The list now holds the entity tags of parts from this call and from earlier ones. It is
    // already in ascending order of part number.
    for (const auto& p : cp.PartsInfo) {
        UploadedPartV2 up;
        up.PartNumber = p.PartNumber;
        up.ETag = p.ETag;
        complete.Parts.push_back(std::move(up));
    }
    auto res = client.CompleteMultipartUploadV2(ctx, complete);
    if (!res) {
        if (const auto* se = res.error().As<KivServerError>();
            se && (se->StatusCode() == 404 || se->StatusCode() == 203) && in.EnableCheckpoint) {
            removeFile(in.CheckpointFile);
            // Nothing names the upload any more: abort it rather than leave its parts stored (a
            // failure, such as an upload already gone, changes nothing).
            (void)client.AbortMultipartUpload(ctx, AbortMultipartUploadInput{in.Bucket, in.Key, cp.UploadID});
        }
        poster.PostEvent(UploadEventCompleteMultipartUploadFailed, nullptr, res.error());
        return std::unexpected(res.error());
    }
    poster.PostEvent(UploadEventCompleteMultipartUploadSucceed, nullptr, Error());
    // A zero checksum is taken to mean that the server sent none, and the comparison is skipped.
    if (client.GetClient().enableCRC && res->HashCrc64ecma != 0) {
        if (combineCRCInParts(cp.PartsInfo) != res->HashCrc64ecma) {
            return std::unexpected(NewClientError("kiv: crc of entire file mismatch."));
        }
    }
    if (in.EnableCheckpoint) removeFile(in.CheckpointFile);

    UploadFileOutput out;
    out.Info = res->Info;
    out.Bucket = res->Bucket;
    out.Key = res->Key;
    out.ETag = res->ETag;
    out.Location = res->Location;
    out.VersionID = res->VersionID;
    out.HashCrc64ecma = res->HashCrc64ecma;
    out.UploadID = cp.UploadID;
    out.SSECAlgorithm = cp.SSECAlgorithm;
    out.SSECKeyMD5 = cp.SSECKeyMD5;
    out.EncodingType = cp.EncodingType;
    return out;
}

}  // namespace

std::expected<UploadFileOutput, Error> UploadFile(const ClientV2& client, const Context& ctx,
                                                  const UploadFileInput& input) {
    const auto info = platform::StatFile(input.FilePath);
    if (!info) return std::unexpected(InvalidSrcFilePath());
    fileStat st;
    st.size = info->size;
    st.mtime = info->mtimeSeconds;
    st.isDir = info->isDirectory;

    // Works on a copy because validation rewrites fields; the caller's input stays as it was.
    // Tasks and events refer to this copy, which lives until the function returns.
    UploadFileInput in = input;
    if (auto err = validateUploadInput(client, in, st)) return std::unexpected(err);

    auto cp = getUploadCheckpoint(client, ctx, in, st);
    if (!cp) return std::unexpected(cp.error());
    eventPoster poster(in, *cp);

    // An ID is present here only if a valid checkpoint was loaded, and then that upload is
    // continued without a create request or a create event.
    if (cp->UploadID.empty()) {
        // UploadFileInput derives from the create request's input, so the object settings made by
        // the caller pass through without being copied field by field.
        auto created = client.CreateMultipartUploadV2(ctx, static_cast<const CreateMultipartUploadV2Input&>(in));
        if (!created) {
            poster.PostEvent(UploadEventCreateMultipartUploadFailed, nullptr, created.error());
            return std::unexpected(created.error());
        }
        cp->UploadID = created->UploadID;
        // Recorded at once, not with the first finished part: when no part of this call finishes,
        // the next call still resumes this upload (or aborts it) instead of leaving it open and
        // creating another. A write failure is not fatal, as for the writes after each part.
        if (in.EnableCheckpoint) (void)writeToFile(*cp);
        poster.PostEvent(UploadEventCreateMultipartUploadSucceed, nullptr, Error());
    }
    return uploadPart(client, ctx, in, *cp, poster);
}

std::expected<UploadFileOutput, Error> ClientV2::UploadFile(const Context& ctx, const UploadFileInput& input) const {
    return kiv::UploadFile(*this, ctx, input);
}

}  // namespace kiv
