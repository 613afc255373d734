// BACKUP DATABASE and BACKUP LOG: the configured number of bytes written to real files at the
// configured pace, cancelled by an attention, then recorded in the backup history.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "device_path.h"
#include "session_internal.h"

namespace emu {

struct BackupRequest {
    bool log = false;
    std::string database;
    std::vector<std::string> paths;
    bool init = false;  // FORMAT or INIT: overwrite the media
    bool compression = false;
    bool copyOnly = false;
};

// One BACKUP statement on its way: what it asks for, and the device files it writes.
struct BackupJob {
    BackupRequest req;
    std::string kind;  // "BACKUP DATABASE" or "BACKUP LOG", as the messages name it
    SqlError term{};   // 3013, which follows every error of the statement
    DbInfo info;
    Settings st;
    std::string start;  // catalogue time the backup began
    std::chrono::steady_clock::time_point began;
    int64_t total = 0;     // bytes to write over all devices
    std::vector<int> fds;  // one per device, in the order of req.paths
};

namespace {

// A disk named NUL is the null device: what is written there is discarded.
bool IsNullDisk(const std::string& path) { return TsqlCompare(path, "NUL") == 0; }

// One option of the WITH clause.
std::optional<SqlError> ParseBackupOption(Cursor& c, BackupRequest* b) {
    const Token* opt = c.Peek();
    if (!opt || opt->kind != Token::Ident) return c.SyntaxHere();
    std::string o = Upper(opt->text);
    c.Name();
    if (o == "FORMAT" || o == "INIT")
        b->init = true;
    else if (o == "COMPRESSION")
        b->compression = true;
    else if (o == "NO_COMPRESSION")
        b->compression = false;
    else if (o == "COPY_ONLY")
        b->copyOnly = true;
    else if (o == "STATS" || o == "NAME" || o == "DESCRIPTION" || o == "MEDIANAME" || o == "BUFFERCOUNT" ||
             o == "MAXTRANSFERSIZE" || o == "BLOCKSIZE" || o == "MEDIADESCRIPTION" || o == "EXPIREDATE" ||
             o == "RETAINDAYS") {
        if (c.Punct("=")) {
            if (!c.String() && !c.Int()) return c.SyntaxHere();
        } else if (o != "STATS") {
            return c.SyntaxHere();
        }
    } else if (o == "NOFORMAT" || o == "NOINIT" || o == "CHECKSUM" || o == "NO_CHECKSUM" || o == "SKIP" ||
               o == "NOSKIP" || o == "CONTINUE_AFTER_ERROR" || o == "STOP_ON_ERROR" || o == "NO_TRUNCATE" ||
               o == "NOUNLOAD" || o == "UNLOAD" || o == "REWIND" || o == "NOREWIND") {
    } else {
        return Syntax(opt->text);
    }
    return std::nullopt;
}

std::optional<SqlError> ParseBackup(const std::vector<Token>& t, BackupRequest* b) {
    Cursor c(t);
    c.Kw("BACKUP");
    if (c.Kw("LOG"))
        b->log = true;
    else if (!c.Kw("DATABASE"))
        return c.SyntaxHere();
    auto name = c.Peek() && c.Peek()->kind != Token::String ? c.Name() : std::nullopt;
    if (!name) return c.SyntaxHere();
    b->database = *name;
    if (!c.Kw("TO")) return c.SyntaxHere();
    if (auto e = ParseDisks(c, &b->paths)) return e;
    if (c.Kw("WITH")) {
        do {
            if (auto e = ParseBackupOption(c, b)) return e;
        } while (c.Punct(","));
    }
    if (!c.End()) return c.SyntaxHere();
    return std::nullopt;
}

// 3201 for a device that cannot be opened (errno e), with the operating system error a Windows
// server names.
SqlError OpenFailure(const std::string& path, int e) {
    int code = e == ENOENT || e == ENOTDIR ? 3 : e == EACCES || e == EPERM || e == EISDIR ? 5 : 31;
    const char* text = code == 3   ? "The system cannot find the path specified."
                       : code == 5 ? "Access is denied."
                                   : "A device attached to the system is not functioning.";
    return SqlError{3201, 16, 1,
                    fmt::format("Cannot open backup device '{}'. Operating system error {}({}).", path, code, text)};
}

// 3202 for a failed write (errno e).
SqlError WriteFailure(const std::string& path, int e) {
    return SqlError{3202, 16, 1,
                    fmt::format("Write on \"{}\" failed: {}({}).", path, e == ENOSPC ? 112 : 1117,
                                e == ENOSPC ? "There is not enough space on the disk." : std::strerror(e))};
}

// Writes n bytes; false with *err set to errno when the file refuses them.
bool WriteAll(int fd, const char* p, size_t n, int* err) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = ::write(fd, p + off, n - off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            *err = errno;
            return false;
        }
        off += static_cast<size_t>(r);
    }
    return true;
}

// Fills the whole 8-byte words of the first n bytes of buf with noise from *rng (xorshift).
void FillNoise(std::string& buf, size_t n, uint64_t* rng) {
    for (size_t k = 0; k + 8 <= n; k += 8) {
        *rng ^= *rng << 13;
        *rng ^= *rng >> 7;
        *rng ^= *rng << 17;
        std::memcpy(buf.data() + k, rng, 8);
    }
}

}  // namespace

std::optional<SqlError> ParseDisks(Cursor& c, std::vector<std::string>* paths, int* deviceType) {
    static constexpr std::pair<const char*, int> kKinds[] = {
        {"DISK", 2}, {"TAPE", 5}, {"VIRTUAL_DEVICE", 7}, {"URL", 9}};
    std::optional<int> kind;
    do {
        std::optional<int> type;
        for (const auto& [word, code] : kKinds) {
            if ((code == 2 || deviceType) && c.Kw(word)) {
                type = code;
                break;
            }
        }
        if (!type || (kind && *kind != *type)) return c.SyntaxHere();
        kind = type;
        if (!c.Punct("=")) return c.SyntaxHere();
        auto p = c.String();
        if (!p) return c.SyntaxHere();
        paths->push_back(*p);
    } while (c.Punct(","));
    if (deviceType) *deviceType = *kind;
    return std::nullopt;
}

void Session::Backup(const std::vector<Token>& s, TokenWriter* w, bool last) {
    BackupJob job;
    if (auto err = ParseBackup(s, &job.req)) return Errors(w, {*err}, last);
    const BackupRequest& b = job.req;
    job.kind = b.log ? "BACKUP LOG" : "BACKUP DATABASE";
    job.term = SqlError{3013, 16, 1, job.kind + " is terminating abnormally."};
    if (Settings st = cat_.GetSettings(); b.compression && !st.backupCompression) {
        Errors(
            w,
            {SqlError{1844, 16, 1, job.kind + " WITH COMPRESSION is not supported on " + st.edition + "."}, job.term},
            last);
        return;
    }
    if (auto errs = cat_.CheckBackup(b.database, b.log, &job.info); !errs.empty()) return Errors(w, errs, last);
    job.st = cat_.GetSettings();
    job.start = cat_.Now();
    job.began = std::chrono::steady_clock::now();
    if (auto err = OpenBackupDevices(job)) return Errors(w, {*err, job.term}, last);
    job.total = std::max<int64_t>(job.st.backupBytes, 0);
    if (auto err = WriteBackupData(job)) return Errors(w, {*err, job.term}, last);
    if (attention_ || closed_) {
        CloseBackupDevices(job, true);
        if (attention_) w->Done(kDoneAttn, 0, 0);
        fmt::print(stderr, "session {}: {} of {} cancelled\n", id_, job.kind, job.info.name);
        return;
    }
    FinishBackup(job, w, last);
}

// Opens every device; on a failure closes (and removes) those already opened.
std::optional<SqlError> Session::OpenBackupDevices(BackupJob& job) {
    for (const auto& p : job.req.paths) {
        int fd = ::open(IsNullDisk(p) ? "/dev/null" : HostDevicePath(p, cfg_.dosDevices).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | (job.req.init ? O_TRUNC : O_APPEND), 0644);
        if (fd < 0) {
            int e = errno;
            CloseBackupDevices(job, true);
            return OpenFailure(p, e);
        }
        job.fds.push_back(fd);
    }
    return std::nullopt;
}

// Closes the device files; with `remove`, a failed or cancelled backup's files are deleted.
void Session::CloseBackupDevices(BackupJob& job, bool remove) {
    for (size_t k = 0; k < job.fds.size(); ++k) {
        ::close(job.fds[k]);
        const std::string& path = job.req.paths[k];
        if (remove && !IsNullDisk(path)) ::unlink(HostDevicePath(path, cfg_.dosDevices).c_str());
    }
    job.fds.clear();
}

// Writes the configured number of bytes spread over the files, paced to the configured time,
// until done or interrupted. On a write failure the files are closed and removed.
std::optional<SqlError> Session::WriteBackupData(BackupJob& job) {
    // Chunks small enough that every file of a striped backup gets its share.
    const size_t chunk =
        static_cast<size_t>(std::clamp<int64_t>(job.total / static_cast<int64_t>(job.fds.size()), 1, 64 * 1024));
    std::string buf(chunk, '\0');
    uint64_t rng = 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(id_) ^
                   static_cast<uint64_t>(job.began.time_since_epoch().count());
    std::string header =
        fmt::format("EMU BACKUP {} [{}] {}\n", job.req.log ? "LOG" : "DATABASE", job.info.name, job.start);
    int64_t written = 0;
    size_t file = 0;
    auto lastUpdate = job.began;
    while (written < job.total) {
        size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), job.total - written));
        FillNoise(buf, n, &rng);
        if (written == 0) std::memcpy(buf.data(), header.data(), std::min(header.size(), n));
        if (int e = 0; !WriteAll(job.fds[file], buf.data(), n, &e)) {
            CloseBackupDevices(job, true);
            return WriteFailure(job.req.paths[file], e);
        }
        written += static_cast<int64_t>(n);
        file = (file + 1) % job.fds.size();
        PaceBackup(job, written);
        if (attention_ || closed_) break;
        auto now = std::chrono::steady_clock::now();
        if (now - lastUpdate > std::chrono::milliseconds(100)) {
            cat_.UpdateRequest(
                requestKey_, job.total > 0 ? 100.0 * static_cast<double>(written) / static_cast<double>(job.total) : 0);
            lastUpdate = now;
        }
    }
    if (job.total == 0 && job.st.backupSeconds > 0) {
        auto due = job.began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(job.st.backupSeconds));
        while (std::chrono::steady_clock::now() < due && !Interrupted())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Pacing: the backup takes backupSeconds in all, so after `written` bytes it waits until their
// share of that time has passed, watching for an attention.
void Session::PaceBackup(const BackupJob& job, int64_t written) {
    if (job.st.backupSeconds > 0 && job.total > 0) {
        auto due =
            job.began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                            job.st.backupSeconds * static_cast<double>(written) / static_cast<double>(job.total)));
        while (std::chrono::steady_clock::now() < due) {
            if (Interrupted()) break;
            std::this_thread::sleep_until(
                std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
    } else {
        Interrupted();
    }
}

// Closes the written files, records the backup set and answers with the server's messages.
void Session::FinishBackup(BackupJob& job, TokenWriter* w, bool last) {
    for (int fd : job.fds) ::fsync(fd);
    CloseBackupDevices(job, false);
    const BackupRequest& b = job.req;
    BackupRecord rec;
    rec.database = job.info.name;
    rec.log = b.log;
    rec.paths = b.paths;
    rec.start = job.start;
    rec.size = job.total;
    rec.copyOnly = b.copyOnly;
    rec.compressed = b.compression;
    int64_t setId = 0;
    if (auto errs = cat_.RecordBackup(rec, &setId); !errs.empty()) return Errors(w, errs, last);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - job.began).count();
    int64_t pages = (job.total + 8191) / 8192;
    w->Message(false, 4035, 1, 0,
               fmt::format("Processed {} pages for database '{}', file '{}{}' on file 1.", pages, job.info.name,
                           job.info.name, b.log ? "_log" : ""),
               kServerName);
    w->Message(false, 3014, 1, 0,
               fmt::format("{} successfully processed {} pages in {:.3f} seconds ({:.3f} MB/sec).", job.kind, pages,
                           secs, secs > 0 ? static_cast<double>(job.total) / 1048576.0 / secs : 0.0),
               kServerName);
    StmtDone(w, last ? kDoneFinal : kDoneMore, 0, 0);
    fmt::print(stderr, "session {}: {} of {} done, backup set {}\n", id_, job.kind, job.info.name, setId);
}

}  // namespace emu
