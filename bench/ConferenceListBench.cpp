// One user's whole conference list with 64, 256 and 1,024 stored conferences (20 members and
// 100 schedule entries each, the user a member of all: the longest list), on a temporary main
// database made by the product's migration.
//
// Figures and their references from the same run:
// - the list from the kept snapshot (the volatile parts checked, the forms concatenated), beside
//   the list rebuilt from the database (every conference, schedule and member read, each
//   conference written out), as every list was made before the snapshot was kept;
// - one change (a conference's participants counted again and written out for one user),
//   beside the same rebuilt list.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceListSnapshot.h"
#include "processor/core/MainDbMigration.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/RatioMain.h"
#include "tests/support/TempDir.h"

namespace {

using Processor::ConferenceListSnapshot;

constexpr int kMembers = 20;
constexpr int kSchedule = 100;
constexpr int kFounders = 16;
constexpr int64_t kReader = 3001;  // a member of every conference

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Server {
    mvtest::TempDir dir;
    std::string main = dir.File("main.db");
    std::shared_ptr<spdlog::logger> error = Common::GetLogger(Common::kErrorLogger);
    Processor::ConferenceContainer conferences;
    std::unordered_set<int64_t> online{kReader};
    std::unique_ptr<db::connection> conn;

    explicit Server(int count) {
        auto system = Common::GetLogger(Common::kSystemLogger);
        if (!Processor::MainDbMigration(main, system, error).Run()) std::abort();
        conn = std::make_unique<db::connection>(db::dbms::sqlite, main);
        db::transaction tr(*conn);
        bool ok = static_cast<bool>(tr.start());
        for (int u = 0; ok && u < kFounders + kMembers; ++u) {
            const int64_t id = u < kFounders ? 2001 + u : 3001 + (u - kFounders);
            ok = static_cast<bool>(db::exec(*conn,
                                            "insert into clients (id, name, login, password, "
                                            "number, grants, type) values (?, ?, ?, 'x', ?, 1, 1)",
                                            id, "User " + std::to_string(id),
                                            "user" + std::to_string(id), id));
        }
        for (int c = 0; ok && c < count; ++c) {
            const int64_t id = 100 + c;
            ok = static_cast<bool>(db::exec(
                *conn,
                "insert into conferences (id, founder_id, name, tag, descr, type, grants, "
                "creation_time) values (?, ?, ?, ?, ?, 0, 0, 0)",
                id, static_cast<int64_t>(2001 + c % kFounders), "Conference " + std::to_string(c),
                "c" + std::to_string(c), "Description of conference " + std::to_string(c)));
            for (int s = 0; ok && s < kSchedule; ++s) {
                ok = static_cast<bool>(db::exec(
                    *conn,
                    "insert into conference_scheduler (conference_id, schedule_time, weak_days, "
                    "time_limit) values (?, ?, ?, 3600)",
                    id, static_cast<int64_t>(1700000000 + 3600 * s), s % 2 ? 0 : 1 << (s % 7)));
            }
            for (int m = 0; ok && m < kMembers; ++m) {
                ok = static_cast<bool>(db::exec(*conn,
                                                "insert into conference_clients (conference_id, "
                                                "client_id, rank, grants) values (?, ?, ?, 8192)",
                                                id, static_cast<int64_t>(3001 + m), m));
            }
            conferences.AddConference("c" + std::to_string(c), id, "Conference", "",
                                      Proto::ConferenceType::Undefined, 2001 + c % kFounders, 0,
                                      false);
        }
        if (!ok || !tr.commit()) std::abort();
    }

    ConferenceListSnapshot::Live Live(int64_t now) const {
        return {conferences, online, now, ConferenceListSnapshot::NextLocalMidnight(now)};
    }
};

Server& ServerOf(int count) {
    static std::map<int, std::unique_ptr<Server>> servers;
    auto& s = servers[count];
    if (!s) s = std::make_unique<Server>(count);
    return *s;
}

void BM_ListFromSnapshot(benchmark::State& state) {
    Server& s = ServerOf(static_cast<int>(state.range(0)));
    ConferenceListSnapshot snapshot(*s.error);
    const int64_t now = Now();
    snapshot.ReloadAll(*s.conn, s.Live(now));
    size_t bytes = 0;
    for (auto _ : state) {
        // What a whole-list turn of the list worker does: the volatile parts, then the list.
        snapshot.RefreshPresence(s.Live(now));
        const std::string list = snapshot.Render(kReader);
        bytes = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["list_bytes"] = static_cast<double>(bytes);
}

void BM_ListRebuilt(benchmark::State& state) {
    Server& s = ServerOf(static_cast<int>(state.range(0)));
    const int64_t now = Now();
    for (auto _ : state) {
        ConferenceListSnapshot fresh(*s.error);
        fresh.ReloadAll(*s.conn, s.Live(now));
        const std::string list = fresh.Render(kReader);
        benchmark::DoNotOptimize(list.data());
    }
}

void BM_ChangeFromSnapshot(benchmark::State& state) {
    Server& s = ServerOf(static_cast<int>(state.range(0)));
    ConferenceListSnapshot snapshot(*s.error);
    const int64_t now = Now();
    snapshot.ReloadAll(*s.conn, s.Live(now));
    for (auto _ : state) {
        // The count is all that differs, alternately: a change of one conference each time.
        if (s.online.erase(kReader) == 0) s.online.insert(kReader);
        const ConferenceListSnapshot::Changes changes = snapshot.Recount({"c0"}, s.Live(now));
        const std::string frame = ConferenceListSnapshot::RenderChanges(kReader, changes);
        benchmark::DoNotOptimize(frame.data());
    }
    s.online.insert(kReader);
}

BENCHMARK(BM_ListFromSnapshot)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListRebuilt)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangeFromSnapshot)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const char* n : {"64", "256", "1024"}) {
        pairs.emplace_back(std::string("BM_ListFromSnapshot/") + n,
                           std::string("BM_ListRebuilt/") + n);
        pairs.emplace_back(std::string("BM_ChangeFromSnapshot/") + n,
                           std::string("BM_ListRebuilt/") + n);
    }
    return mvbench::RunWithRatios(argc, argv, pairs);
}
