// The plain text of a chat message's push notice, for messages of 2 KB, 120 KB and 1 MB: plain
// prose (lines of words) as the reference, beside texts built to be the hardest to read as
// markup: lines of unclosed link brackets, of image openers, of emphasis markers, of backticks,
// of quote marks and white space that leave nothing to show. Each hard text is printed beside
// the plain text of its size; the bound is a ratio of at most 2.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "processor/messaging/ChatPush.h"
#include "support/RatioMain.h"

namespace {

// `unit` repeated to `size` bytes, a line break after every `line` bytes.
std::string Fill(std::string_view unit, size_t size, size_t line) {
    std::string s;
    s.reserve(size);
    size_t column = 0;
    while (s.size() < size) {
        if (line != 0 && column >= line) {
            s += '\n';
            column = 0;
            continue;
        }
        s += unit;
        column += unit.size();
    }
    s.resize(size);
    return s;
}

std::string Text(int kind, size_t size) {
    switch (kind) {
        case 0:
            return Fill("the quick brown fox jumps over the lazy dog ", size, 80);
        case 1:
            return Fill("[", size, 0);  // one line of link openers
        case 2:
            return Fill("[", size, 100);  // many such lines
        case 3:
            return Fill("![", size, 100);  // image openers
        case 4:
            return Fill("**a", size, 100);  // bold markers never closed in pairs
        case 5:
            return Fill("`", size, 100);  // backticks
        case 6:
            return Fill(">", size, 2);  // quote marks: lines that show nothing
        case 7:
            return Fill(" \t", size, 50);  // white space only
        default:
            return Fill("[a](", size, 100);  // links without an end
    }
}

const char* const kNames[] = {"plain",     "brackets_one_line", "brackets", "images",
                              "bold",      "backticks",         "quotes",   "spaces",
                              "open_links"};
constexpr int kKinds = 9;

void BM_PushText(benchmark::State& state, int kind) {
    const std::string text = Text(kind, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string body = Processor::CutPushBody(Processor::PushPlainText(text));
        benchmark::DoNotOptimize(body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

constexpr int64_t kSizes[] = {2 * 1024, 120 * 1024, 1024 * 1024};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int kind = 0; kind < kKinds; ++kind) {
        const std::string name = std::string("BM_PushText/") + kNames[kind];
        auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_PushText, kind);
        for (const int64_t size : kSizes) b->Arg(size);
        if (kind == 0) continue;
        for (const int64_t size : kSizes) {
            pairs.emplace_back(name + "/" + std::to_string(size),
                               std::string("BM_PushText/plain/") + std::to_string(size));
        }
    }
    return mvbench::RunWithRatios(argc, argv, std::move(pairs));
}
