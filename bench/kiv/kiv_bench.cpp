// Storage client micro-benchmarks: CRC-64 throughput of the library (ISA-L) against a table-driven
// CRC and liblzma in the same run, CRC combination, and the cost of signing one request.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>

#include "kiv/client.h"
#include "kiv/crc.h"
#include "kiv/internal/request.h"
#include "kiv/sign_v4.h"
#include "kiv/internal/type_internal.h"
#include "kiv/util.h"

#if KIV_BENCH_LZMA
#include <lzma.h>
#endif

namespace {

// Fills one buffer per size on first use and returns the same one afterwards. The fixed seed gives
// the same bytes in every run, and map references stay valid when other sizes are added.
const std::string& Data(size_t n) {
    static std::map<size_t, std::string> cache;
    auto& s = cache[n];
    if (s.size() != n) {
        std::mt19937_64 rng(1);
        s.resize(n);
        for (auto& c : s) c = static_cast<char>(rng());
    }
    return s;
}

// Byte-at-a-time table CRC-64/XZ: the plain reference implementation.
uint64_t TableCrc(uint64_t crc, const unsigned char* p, size_t n) {
    // Built once, on the first call. Each entry is the remainder of one byte value after eight
    // right shifts, lowest bit first, so the polynomial has to be in its reflected form.
    static const std::array<uint64_t, 256> table = [] {
        std::array<uint64_t, 256> t{};
        for (uint64_t i = 0; i < 256; ++i) {
            uint64_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kiv::kCrc64EcmaPoly : 0);
            t[i] = c;
        }
        return t;
    }();
    // Inverting on entry and again on return lets calls chain: the result for one block can be
    // passed in as crc for the next. With n = 0 the two inversions cancel and crc comes back
    // unchanged.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void BM_Crc64_IsaL(benchmark::State& st) {
    // Data is fetched before the timed loop, so generating the bytes doesn't count towards the
    // throughput.
    const auto& d = Data(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(kiv::Crc64Update(0, d.data(), d.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Crc64_Table(benchmark::State& st) {
    const auto& d = Data(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(TableCrc(0, reinterpret_cast<const unsigned char*>(d.data()), d.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

#if KIV_BENCH_LZMA
void BM_Crc64_Lzma(benchmark::State& st) {
    const auto& d = Data(static_cast<size_t>(st.range(0)));
    // lzma_crc64 takes the starting CRC as its last argument, whereas the other two take it first.
    for (auto _ : st) benchmark::DoNotOptimize(lzma_crc64(reinterpret_cast<const uint8_t*>(d.data()), d.size(), 0));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
BENCHMARK(BM_Crc64_Lzma)->Arg(1 << 20)->Arg(20 << 20);
#endif

// The CRC as an upload computes it: through the body wrapper, 2 MiB reads.
void BM_Crc64_ThroughBodyWrapper(benchmark::State& st) {
    const auto& d = Data(static_cast<size_t>(st.range(0)));
    std::vector<char> buf(2 << 20);
    // A reader is used up by one pass, so each iteration builds a new reader and digest; that
    // setup is part of the measured time.
    for (auto _ : st) {
        kiv::crcChecker c;
        c.digest = std::make_shared<kiv::Crc64Digest>();
        auto r = kiv::wrapReader(std::make_shared<kiv::StringReader>(d), static_cast<int64_t>(d.size()), nullptr,
                                 nullptr, c);
        // The digest is complete only once the reader is drained, so the sum is taken after this
        // loop. For 20 MiB that means at least ten reads.
        while (true) {
            auto n = r->Read(buf.data(), buf.size());
            if (!n || *n == 0) break;
        }
        benchmark::DoNotOptimize(c.digest->Sum64());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Crc64Combine(benchmark::State& st) {
    uint64_t a = 0x1234, b = 0x5678;
    // Works from two fixed CRC values and a length of 20 MiB without touching any data, so no byte
    // rate is reported.
    for (auto _ : st) benchmark::DoNotOptimize(kiv::CRC64Combine(a, b, 20 << 20));
}

void BM_SignRequest(benchmark::State& st) {
    auto client = kiv::NewClientV2("http://127.0.0.1:9000", {kiv::WithRegion("kiv-north-1")});
    kiv::SignV4 signer(kiv::NewStaticCredentials("AKIDEXAMPLE", "secret"), "kiv-north-1");
    kiv::requestBuilder b((*client)->GetClient(), "orv-mssql-backup-task1", "db1_20250101_LOG.trn");
    b.WithQuery("partNumber", "3");
    b.WithQuery("uploadId", "0123456789abcdef");
    kiv::HeaderSet(b.Header, "X-Kiv-Meta-Taskid", "task1");
    // The request is built once, outside the loop, so that only SignHeader is timed, on the same
    // request each time.
    kiv::Request req = b.Build("PUT", nullptr);
    for (auto _ : st) benchmark::DoNotOptimize(signer.SignHeader(req));
}

// The 1 MiB and 20 MiB sizes match those of the table and liblzma runs, so their rates compare
// directly; 4096 bytes shows the cost on a small buffer.
BENCHMARK(BM_Crc64_IsaL)->Arg(4096)->Arg(1 << 20)->Arg(20 << 20);
BENCHMARK(BM_Crc64_Table)->Arg(1 << 20)->Arg(20 << 20);
BENCHMARK(BM_Crc64_ThroughBodyWrapper)->Arg(20 << 20);
BENCHMARK(BM_Crc64Combine);
BENCHMARK(BM_SignRequest);

}  // namespace

// Expands to a main that parses the library's command-line flags and runs the benchmarks
// registered above.
BENCHMARK_MAIN();
