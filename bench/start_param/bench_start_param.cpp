// Decoding of parameter files with 25,000 to 800,000 members, in two shapes: distinct names that
// name no field, and distinct names that all name one field (each a case variant of it). The
// fitted complexity line (`_BigO`, `_RMS`) shows how the time grows with the member count; a small
// RMS of the linear fit means linear growth. Reference in the same run: the JSON library's own
// decoding of the same text into a document (nlohmann::json::parse).
//
//   build/bench_start_param
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "model/start_param.h"

namespace {

// The name of the field isRemoveBackupFileAfterUpload with the case of its letters flipped by the
// bits of i.
std::string caseVariant(size_t i) {
    std::string name = "isremovebackupfileafterupload";
    for (size_t b = 0; b < name.size(); ++b)
        if ((i >> b) & 1) name[b] = static_cast<char>(name[b] - 'a' + 'A');
    return name;
}

std::string parameterFile(bool fieldNames, size_t members) {
    std::string text = "{\"biz\":\"OnlyUpload\",";
    for (size_t i = 0; i < members; ++i)
        text += "\"" + (fieldNames ? caseVariant(i) : "k" + std::to_string(i)) + "\":" + std::to_string(i) + ",";
    return text + "\"taskId\":\"t-1\"}";
}

void run(benchmark::State& state, bool fieldNames, bool reference) {
    const std::string text = parameterFile(fieldNames, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (reference) {
            benchmark::DoNotOptimize(nlohmann::json::parse(text));
        } else {
            auto p = orv::DecodeStartParamJSON(text);
            if (!p) state.SkipWithError(p.error().Message().c_str());
            benchmark::DoNotOptimize(p);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetComplexityN(state.range(0));
}

void BM_Decode_OtherNames(benchmark::State& s) { run(s, false, false); }
void BM_Reference_OtherNames(benchmark::State& s) { run(s, false, true); }
void BM_Decode_FieldNames(benchmark::State& s) { run(s, true, false); }
void BM_Reference_FieldNames(benchmark::State& s) { run(s, true, true); }

#define MEMBERS(bm) \
    BENCHMARK(bm)->RangeMultiplier(2)->Range(25000, 800000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)
MEMBERS(BM_Decode_OtherNames);
MEMBERS(BM_Reference_OtherNames);
MEMBERS(BM_Decode_FieldNames);
MEMBERS(BM_Reference_FieldNames);

}  // namespace

BENCHMARK_MAIN();
