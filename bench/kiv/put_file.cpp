// Uploads one file through the storage client (one PUT, or 20 MiB parts) and prints the seconds
// taken; the throughput script compares it with curl -T to the same server.
#include <chrono>
#include <cstdio>
#include <string>

#include "kiv/client.h"
#include "kiv/util.h"

int main(int argc, char** argv) {
    // Eight counts the program name plus seven arguments. A usage error exits with 2, a failed
    // step with 1.
    if (argc != 8) {
        std::fprintf(stderr, "usage: kiv_put_file ENDPOINT REGION AK SK BUCKET FILE put|parts\n");
        return 2;
    }
    std::string endpoint = argv[1], region = argv[2], ak = argv[3], sk = argv[4], bucket = argv[5], path = argv[6],
                mode = argv[7];
    auto client = kiv::NewClientV2(
        endpoint,
        {kiv::WithRegion(region), kiv::WithCredentials(kiv::NewStaticCredentials(ak, sk)), kiv::WithMaxRetryCount(10)});
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().Text().c_str());
        return 1;
    }
    auto opened = platform::SharedReadFile::Open(path);
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.error().c_str());
        return 1;
    }
    auto size = opened->Size();
    if (!size) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), size.error().c_str());
        return 1;
    }
    // Shared ownership lets the reader of each part use the same open file. The size was taken
    // above, before the move.
    auto fd = std::make_shared<const platform::SharedReadFile>(std::move(*opened));
    const int64_t fileSize = *size;
    // The key is the file name without its directories: "/data/a.trn" gives "a.trn". Without a
    // slash, rfind returns npos, adding 1 wraps to 0, and the whole path is the key.
    const std::string key = path.substr(path.rfind('/') + 1);
    // Starts after the client and the file are ready, so only the upload calls are timed.
    auto start = std::chrono::steady_clock::now();
    if (mode == "put") {
        kiv::PutObjectV2Input in;
        in.Bucket = bucket;
        in.Key = key;
        in.Content = std::make_shared<kiv::FileReader>(fd);
        auto r = (*client)->PutObjectV2(kiv::Context(), in);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().Text().c_str());
            return 1;
        }
    } else {
        const int64_t partSize = 20 << 20;
        kiv::CreateMultipartUploadV2Input cin;
        cin.Bucket = bucket;
        cin.Key = key;
        auto created = (*client)->CreateMultipartUploadV2(kiv::Context(), cin);
        if (!created) {
            std::fprintf(stderr, "%s\n", created.error().Text().c_str());
            return 1;
        }
        kiv::CompleteMultipartUploadV2Input done;
        done.Bucket = bucket;
        done.Key = key;
        done.UploadID = created->UploadID;
        // A 45 MiB file gives parts 1, 2 and 3 at offsets 0, 20 and 40 MiB, the last one 5 MiB
        // long. The n == 1 test lets an empty file through once, as a single part of length 0.
        for (int64_t off = 0, n = 1; off < fileSize || n == 1; off += partSize, ++n) {
            kiv::UploadPartV2Input pin;
            pin.Bucket = bucket;
            pin.Key = key;
            pin.UploadID = created->UploadID;
            pin.PartNumber = static_cast<int>(n);
            pin.ContentLength = std::min<int64_t>(partSize, fileSize - off);
            pin.Content = std::make_shared<kiv::SectionReader>(fd, off, pin.ContentLength);
            // Parts go one after another, so the time is that of a single stream.
            auto up = (*client)->UploadPartV2(kiv::Context(), pin);
            if (!up) {
                std::fprintf(stderr, "%s\n", up.error().Text().c_str());
                return 1;
            }
            // Completion needs the number and ETag of each part; the loop adds them in ascending
            // order.
            done.Parts.push_back({pin.PartNumber, up->ETag, {}, 0});
            if (off + partSize >= fileSize) break;
        }
        // Joining the parts is inside the timed span too.
        auto r = (*client)->CompleteMultipartUploadV2(kiv::Context(), done);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().Text().c_str());
            return 1;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Standard output carries nothing but the seconds; errors go to stderr, so a script can read
    // the number directly.
    std::printf("%.3f\n", secs);
    return 0;
}
