// kiv-upload: uploads one file to a task's bucket with the agent's own uploader (same client
// options, part size, checkpoint, retries, rate limit and progress log) and prints one result line.
// Progress lines go to orvBackupAgent.log in the file's directory, or in the one --log-dir names.
// --parts N sends N parts of the file at once (the agent's uploadPartConcurrency).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "model/start_param.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "upload/kiv_upload.h"
#include "utils/log_util.h"
#include "version.h"

namespace {

// The limits come from the same SettingRange entry that the --parts check uses, so help and check
// cannot disagree. The entry is dereferenced unchecked and so must exist.
std::string usageText() {
    const orv::IntRange parts = *orv::SettingRange("uploadPartConcurrency");
    return fmt::format(
               "usage: kiv-upload --endpoint URL --region R --ak AK --sk SK --task-id T --file PATH [--rate-mb N]\n"
               "                  [--parts N]   (parts sent at once, {} to {}; default {})\n",
               parts.min, parts.max, orv::kDefaultUploadPartConcurrency) +
           std::string(
               "                  [--ca-file PATH]   (PEM CA certificates for the endpoint; default the system's store)\n"
               "                  [--log-dir DIR]   (where orvBackupAgent.log goes; default the file's directory)\n"
               "       kiv-upload --version\n"
               "On success one line on standard output:\n"
               "  uploaded PATH: BYTES bytes to bucket orv-mssql-backup-T, key NAME, in SECONDS s\n"
               "Exit status: 0 uploaded; 1 the upload failed or a file named cannot be used; 2 a bad command line.\n");
}

constexpr const char* kLogFile = "orvBackupAgent.log";

// Never returns, so callers need no else or return after it. An empty reason prints the usage text
// alone.
[[noreturn]] void usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "kiv-upload: %s\n", why.c_str());
    std::fputs(usageText().c_str(), stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    orv::StartParam param;
    std::string file, logDir;
    // These flags record that an option was given, even with an empty value; --file has no flag
    // and must be non-empty.
    bool haveEndpoint = false, haveRegion = false, haveAk = false, haveSk = false, haveTask = false;
    platform::UseUtf8Console();
    const std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
    const size_t argCount = args.size();
    // Options with a value advance i twice: in "--file a.bak --parts 4", i is 1 at --file, takes
    // a.bak at 2 and meets --parts at 3. A repeated option overrides the earlier one.
    for (size_t i = 1; i < argCount; ++i) {
        const std::string opt = args[i];
        // Help and version take no value, so they are handled before the check below and end the
        // run without the required options.
        if (opt == "-h" || opt == "--help") {
            std::fputs(usageText().c_str(), stdout);
            return 0;
        }
        if (opt == "--version") {
            std::printf("%s\n", orv::VersionLine("kiv-upload").c_str());
            return 0;
        }
        if (i + 1 >= argCount) usage("missing value of " + opt);
        // The next argument is taken whatever it looks like, so values may begin with a dash.
        const std::string value = args[++i];
        if (opt == "--endpoint")
            param.Endpoint = value, haveEndpoint = true;
        else if (opt == "--region")
            param.Region = value, haveRegion = true;
        else if (opt == "--ak")
            param.AK = value, haveAk = true;
        else if (opt == "--sk")
            param.SK = value, haveSk = true;
        else if (opt == "--task-id")
            param.TaskId = value, haveTask = true;
        else if (opt == "--file")
            file = value;
        else if (opt == "--ca-file")
            param.KivCaFile = value;
        else if (opt == "--log-dir")
            logDir = value;
        else if (opt == "--rate-mb") {
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // Text after the digits, as in "12x", leaves end short of the terminator and is
            // refused. An empty value needs its own test, because there end already points at the
            // terminator.
            if (value.empty() || *end != '\0') usage("--rate-mb takes an integer");
            param.UploadRateMBLimit = n;
        } else if (opt == "--parts") {
            char* end = nullptr;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            // The range is tested on the parsed long long, before the number reaches the
            // uploader's parameters.
            const orv::IntRange range = *orv::SettingRange("uploadPartConcurrency");
            if (value.empty() || *end != '\0' || !range.Contains(n))
                usage(fmt::format("--parts takes an integer from {} to {}", range.min, range.max));
            param.UploadPartConcurrency = n;
        } else {
            usage("unknown option " + opt);
        }
    }
    if (!haveEndpoint || !haveRegion || !haveAk || !haveSk || !haveTask || file.empty()) {
        usage("--endpoint, --region, --ak, --sk, --task-id and --file are required");
    }
    // An empty string means no objection. A file that cannot be used exits with 1, since status 2
    // is kept for a malformed command line.
    if (const std::string why = orv::CheckCaFile(param.KivCaFile); !why.empty()) {
        std::fprintf(stderr, "kiv-upload: %s\n", why.c_str());
        return 1;
    }
    // The command line takes only a task id, so the bucket name is built here, before the uploader
    // receives param.
    param.Bucket = std::string(orv::kBucketPrefix) + param.TaskId;

    // The log goes beside the file it tells of, not into whatever directory this runs in.
    std::filesystem::path logPath = platform::PathFromUtf8(file).parent_path() / kLogFile;
    if (!logDir.empty()) {
        const auto kind = platform::KindOfPath(logDir);
        // A missing path and one that is not a directory are refused alike; the directory is not
        // created here.
        if (!kind || *kind != platform::PathKind::Directory) {
            std::fprintf(stderr, "kiv-upload: log directory %s is not a directory\n", logDir.c_str());
            return 1;
        }
        logPath = platform::PathFromUtf8(logDir) / kLogFile;
    }
    // The size the upload starts from is the one reported.
    const auto info = platform::StatFile(file);
    // Checked before the log is set up and the uploader built, so a wrong path ends the run early
    // with a plain message.
    if (!info || info->isDirectory) {
        std::fprintf(stderr, "kiv-upload: cannot upload %s: %s\n", file.c_str(),
                     info ? "it is a directory" : info.error().c_str());
        return 1;
    }
    // Set up before the uploader exists, so that lines it logs from its construction onwards have
    // a file to go to.
    orv::InitFileLog(orv::RotationOptions{logPath});
    orv::KivUploader uploader(param);
    // A steady clock is unaffected by changes to the system time, so the duration cannot jump or
    // turn negative. It covers the whole UploadWithRetry call, on failure as well as success.
    const auto start = std::chrono::steady_clock::now();
    orv::Error err = uploader.UploadWithRetry(file);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err) {
        std::fprintf(stderr, "kiv-upload: upload of %s failed after %.3f s: %s\n", file.c_str(), secs,
                     err.Message().c_str());
        return 1;
    }
    const std::string line = fmt::format("uploaded {}: {} bytes to bucket {}, key {}, in {:.3f} s\n", file, info->size,
                                         param.Bucket, orv::ObjectKeyOf(file), secs);
    // Written by length and not as a format string, so a percent sign in the file name stays
    // literal. Failures go to stderr, which leaves stdout to this one line for scripts.
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}
