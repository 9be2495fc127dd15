// The ban check that every client logon runs before it authenticates, with many bans held,
// beside a hash-set look-up of the same normalised address in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "security/Fail2Ban.h"
#include "support/RatioMain.h"
#include "tests/support/TempDir.h"

namespace {

constexpr auto kClient = Security::InterfaceType::ClientApplication;

std::string Address(int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// Bans 1000 addresses (5 failures each) in a fresh security.db.
void BM_CheckBanned(benchmark::State& state) {
    mvtest::TempDir dir;
    Security::Fail2Ban f;
    f.Start(dir.File("security.db"), true);
    for (int i = 0; i < 1000; ++i) {
        for (int k = 0; k < 5; ++k) f.AddFail(Address(i), kClient);
    }
    const std::string peer = "::ffff:192.0.2.1";  // not banned: the whole list is scanned
    for (auto _ : state) benchmark::DoNotOptimize(f.CheckBanned(peer, kClient));
}
BENCHMARK(BM_CheckBanned);

// Reference: normalising the same address and looking it up in a hash set of 1000 addresses.
void BM_HashSetLookup(benchmark::State& state) {
    std::unordered_set<std::string> banned;
    for (int i = 0; i < 1000; ++i) banned.insert(Address(i));
    const std::string peer = "::ffff:192.0.2.1";
    for (auto _ : state) {
        benchmark::DoNotOptimize(banned.count(Security::Fail2Ban::NormalizeAddress(peer)));
    }
}
BENCHMARK(BM_HashSetLookup);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv, {{"BM_CheckBanned", "BM_HashSetLookup"}});
}
