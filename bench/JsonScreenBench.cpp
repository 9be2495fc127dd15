// JSON string escaping as every frame writer uses it, beside nlohmann::json's own string
// serialisation of the same texts in the same run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/JSONSymbolsScreener.h"
#include "support/RatioMain.h"

namespace {

std::vector<std::string> Texts() {
    return {"Ivan Petrov", "ivan.petrov@example.org", "Привет! Как дела? Встреча в 15:00 в /room/7",
            std::string(400, 'a') + "\"quoted\"\n\tline", "https://meet.example.org/join?id=123&x=/y"};
}

void BM_Screen(benchmark::State& state) {
    const auto texts = Texts();
    std::string out;
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& t : texts) {
            out.clear();
            Common::JSON::ScreenAppend(out, t);
            benchmark::DoNotOptimize(out.data());
            bytes += t.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Screen);

// Reference: nlohmann::json's escaping of the same strings (it also validates UTF-8).
void BM_NlohmannDumpString(benchmark::State& state) {
    std::vector<nlohmann::json> texts;
    for (const auto& t : Texts()) texts.emplace_back(t);
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& j : texts) {
            const std::string s = j.dump();
            benchmark::DoNotOptimize(s.data());
            bytes += s.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_NlohmannDumpString);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv, {{"BM_Screen", "BM_NlohmannDumpString"}});
}
