// A kiv-local for one test (tests/support/servers.h) with the uploader's credential, and helpers
// around its fault file, request log and buckets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kiv/client.h"
#include "model/start_param.h"
#include "servers.h"
#include "temp_dir.h"

namespace uploadtest {

inline constexpr const char* kAK = "AKUPLOADTEST";
inline constexpr const char* kSK = "upload-test-secret";
inline constexpr const char* kRegion = "test-region-1";

class KivLocalEnv {
public:
    explicit KivLocalEnv(std::vector<std::string> buckets);
    // Serves TLS with the certificate `tlsCert` of a fresh test set ("server", "selfsigned", ...);
    // empty: clear HTTP.
    KivLocalEnv(std::vector<std::string> buckets, const std::string& tlsCert);

    std::string Endpoint() const { return server_.endpoint(); }
    // With TLS: the private CA that issued the server's certificate.
    std::filesystem::path CaFile() const { return server_.certs().ca(); }
    // With TLS: one line per handshake, once there are at least `atLeast`.
    std::vector<nlohmann::json> Handshakes(size_t atLeast = 0) const;
    // Replaces the fault rules (a JSON list).
    void SetFaults(const std::string& json);
    // Every logged request so far, oldest first.
    std::vector<nlohmann::json> Requests() const;
    // The requests of one operation ("create", "part", "complete", "abort", "put", "get").
    std::vector<nlohmann::json> Requests(const std::string& op) const;
    // A client of the same credential.
    std::shared_ptr<kiv::ClientV2> Client() const;
    // Start parameters of the agent's uploader for task "task-1" (its bucket
    // "orv-mssql-backup-task-1") on this server, with the same credential.
    orv::StartParam UploaderParam() const {
        orv::StartParam param;
        param.AK = kAK;
        param.SK = kSK;
        param.Region = kRegion;
        param.TaskId = "task-1";
        param.Bucket = std::string(orv::kBucketPrefix) + param.TaskId;
        param.Endpoint = Endpoint();
        return param;
    }
    // The IDs of the multipart uploads of a bucket that are neither completed nor aborted.
    std::vector<std::string> OpenUploads(const std::string& bucket) const;
    // The stored bytes of an object, or nullopt when absent.
    std::optional<std::string> Object(const std::string& bucket, const std::string& key) const;

private:
    testsupport::TempDir dir_{"kiv-local-upload"};
    testsupport::KivLocalServer server_;
};

// A file of `size` bytes of a repeatable pattern.
void WritePatternFile(const std::filesystem::path& path, int64_t size, unsigned seed);
// A sparse file of `size` bytes (nothing written).
void MakeSparseFile(const std::filesystem::path& path, int64_t size);
uint64_t FileCrc64(const std::filesystem::path& path);
uint64_t Crc64(const std::string& data);
// A header's value in a logged request, by any capitalisation of its name.
std::string LoggedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace uploadtest
