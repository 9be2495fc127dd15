// Conference joins and conference-list refreshes with 1,000 logged-on sessions and 200 stored
// conferences (5 members and one weekly schedule entry each), against the real core on a
// temporary data folder. Sessions drop what is written to them: the figures are the server's
// work (reads, building, serialising), not a network's.
//
// Figures and their references from the same run:
// - a join (request to answer and the others' notices) with the list refresh merged on the list
//   worker, beside a join that refreshes every session's list itself, one list at a time with
//   the queries of one list per session (one conference query plus a schedule and a member
//   query per conference);
// - every session's whole list from the kept snapshot, beside the same lists made one per
//   session with the queries of one list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "common/Logger.h"
#include "processor/conference/ConferenceListSnapshot.h"
#include "processor/conference/ConferenceSchedule.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdConferencesList.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace {

// The counts fit together: 200 conferences of 5 members use each of the 1,000 users, ids 1001 to
// 2000, exactly once. With more conferences or members than kUsers covers, founder and member ids
// would point past the last inserted client.
constexpr int kUsers = 1000;
constexpr int kConferences = 200;
constexpr int kMembersEach = 5;
// Also the index of the joiner: sessions 0 to 3 are seated by the fixture and session 4, user
// 1005, is the fifth member of conference c0. It has to stay below kMembersEach, or the joiner
// would not be a member.
constexpr int kPresent = 4;  // already in the conference the benchmark joins

// Members are destroyed in reverse order, so the sessions and the core go before the temporary
// folder that holds the core's database. Any failed step of the setup aborts, since figures from a
// half-filled server would mean nothing.
struct Fixture {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::vector<std::shared_ptr<mvtest::RecordingSession>> sessions;

    Fixture() {
        mvtest::ClearCoreOverrides();
        if (!mvtest::UseCoreIni(dir, dir.File("mvserver.conf"), {.fail2ban = false})) std::abort();
        core = std::make_unique<Processor::Processor>();
        // The core is started before the rows are inserted: nothing else here creates the tables
        // that the inserts below need.
        if (!core->Run()) std::abort();
        {
            // This scope closes the second connection before the registries are filled. One
            // transaction covers all 2,400 rows (1,000 clients, 200 conferences, 200 schedule
            // entries, 1,000 members), which spares SQLite a commit per row.
            db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(*core));
            db::transaction tr(conn);
            if (!tr.start()) std::abort();
            for (int u = 0; u < kUsers; ++u) {
                const int64_t id = 1001 + u;
                if (!db::exec(conn,
                              "insert into clients (id, name, login, password, number, grants, "
                              "type) values (?, ?, ?, 'x', ?, 1, 1)",
                              id, "User " + std::to_string(u), "user" + std::to_string(u), u)) {
                    std::abort();
                }
            }
            for (int c = 0; c < kConferences; ++c) {
                const int64_t id = c + 1;
                // Each conference takes the next block of five users and its first member is the
                // founder: c = 2 gives founder 1011 and members 1011 to 1015.
                const int64_t founder = 1001 + c * kMembersEach;
                if (!db::exec(conn,
                              "insert into conferences (id, founder_id, name, tag, descr, type, "
                              "grants, creation_time) values (?, ?, ?, ?, '', 0, 0, 0)",
                              id, founder, "Conference " + std::to_string(c),
                              "c" + std::to_string(c)) ||
                    !db::exec(conn,
                              "insert into conference_scheduler (conference_id, schedule_time, "
                              "weak_days, time_limit) values (?, 36000, 62, 3600)",
                              id)) {
                    std::abort();
                }
                for (int m = 0; m < kMembersEach; ++m) {
                    // The grants 8192 are the same value as the 0x2000 given to AddMember below;
                    // the stored and the live member should be changed together.
                    if (!db::exec(conn,
                                  "insert into conference_clients (conference_id, client_id, "
                                  "rank, grants) values (?, ?, ?, 8192)",
                                  id, founder + m, m)) {
                        std::abort();
                    }
                }
            }
            if (!tr.commit()) std::abort();
        }
        // The rows were written behind the running core's back, so its live registries are filled
        // by hand with the same ids, tags and founders. A tag or id that differed here would
        // separate the live conference from its stored row.
        for (int c = 0; c < kConferences; ++c) {
            const int64_t founder = 1001 + c * kMembersEach;
            Processor::ProcessorPeer::Conferences(*core).AddConference(
                "c" + std::to_string(c), c + 1, "Conference " + std::to_string(c), "",
                Proto::ConferenceType::Undefined, founder, 0, false);
            for (int m = 0; m < kMembersEach; ++m) {
                Processor::ProcessorPeer::Conferences(*core).AddMember(c + 1, founder + m, 0x2000,
                                                                       m + 1, false);
            }
        }
        for (int u = 0; u < kUsers; ++u) {
            const int64_t id = 1001 + u;
            const std::string login = "user" + std::to_string(u);
            Processor::ProcessorPeer::Users(*core).AddUser(id, Proto::MemberType::User, u, login,
                                                           "", login, {}, 1, 0);
            auto s =
                std::make_shared<mvtest::RecordingSession>(mvtest::SessionOptions{.record = false});
            // A refused client returns the id -1. Going on would leave a session that the core
            // does not know, and the refreshes would serve fewer than 1,000 sessions.
            if (Processor::ProcessorPeer::Clients(*core)
                    .AddClient(s, Proto::MemberType::User, login, login, id, {}, u, 1, 0, "k", "",
                               "")
                    .id == -1) {
                std::abort();
            }
            // Position u holds the session of user 1001 + u; Join and RunJoins index by that rule.
            sessions.push_back(std::move(s));
        }
        // The founder and three members sit in the conference that is joined.
        for (int m = 0; m < kPresent; ++m) Join(m);
    }

    // Goes through the core's own request handler, so the seating in the constructor and the timed
    // joins take the same path.
    void Join(int user) {
        core->ConnectToConference(sessions[user], Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(
                                                      "c0", false, true, true, false, ""));
    }
};

// Built on the first call and then shared by all benchmarks of the run. The callers fetch it
// before their timing loop, which keeps the setup out of the figures, and each must leave the
// conference with the same four participants for the next one.
Fixture& Shared() {
    static Fixture f;
    return f;
}

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One session's list the way the list is described per session: the conference query, then a
// schedule query and a member query for each conference.
std::string PerSessionList(Processor::Processor& core, int64_t userId) {
    db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(core),
                        db::reuse::thread);
    Proto::CONFERENCES_LIST::Command list;
    // Read once, so that all conferences of one list have their schedules judged against the same
    // second.
    const int64_t now = Now();
    db::query q(conn);
    q.prepare(
        "select c.id, c.tag, c.name, c.descr, c.type, c.grants, c.deleted, u.name, u.id, c.avatar "
        "from conferences c join clients u on c.founder_id = u.id where c.deleted is null");
    // The conferences are read to the end before any other query, because the same query object is
    // prepared again for each schedule and member read below.
    while (q.step()) {
        Proto::Conference c;
        c.id = q.get_int32(0);
        c.tag = q.get_string(1);
        c.name = q.get_string(2);
        c.founder = q.get_string(7);
        c.founder_id = q.get_int64(8);
        list.conference_list.push_back(std::move(c));
    }
    (void)q.finish();  // a benchmark: the tables were just written
    // Two queries per conference and the one above make 401 for a list of 200, so about 401,000
    // for a refresh of 1,000 sessions. That is why the benchmarks using this path run only one or
    // two iterations.
    for (Proto::Conference& c : list.conference_list) {
        std::vector<Processor::ScheduleEntry> entries;
        q.prepare(
            "select schedule_time, weak_days, time_limit from conference_scheduler where "
            "conference_id = ? order by schedule_time");
        q.set(0, static_cast<int64_t>(c.id));
        while (q.step()) {
            entries.push_back(
                {q.get_int64(0), static_cast<uint32_t>(q.get_int32(1)), q.get_int64(2)});
        }
        (void)q.finish();
        const auto s = Processor::ChooseListedSchedule(entries, now);
        c.schedule_time = s.time;
        c.schedule_soon_time = s.soon;
        q.prepare(
            "select c.client_id, c.grants, u.login, u.name from conference_clients c join clients "
            "u on c.client_id = u.id where conference_id = ? order by c.rank");
        q.set(0, static_cast<int64_t>(c.id));
        bool member = false;
        while (q.step()) {
            Proto::Member m(q.get_int64(0), q.get_string(3));
            m.login = q.get_string(2);
            // Presence is not stored: each member is looked up in the live client registry, 1,000
            // lookups for one list.
            m.state = Processor::ProcessorPeer::Clients(core).IsOnline(m.id)
                          ? Proto::MemberState::Online
                          : Proto::MemberState::Offline;
            member = member || m.id == userId;
            c.members.push_back(std::move(m));
        }
        (void)q.finish();
        c.connect_members = c.founder_id == userId;
        // A conference that does not concern the user stays in the list, marked as deleted. User
        // 1007 belongs only to conference 2, so the other 199 go out marked; a founder keeps the
        // conference even without a member row.
        c.deleted = !member && !c.connect_members;
        // Counts who is in the conference now, from the live registry, not its stored members: c0
        // has five members but four participants until the joiner enters.
        c.participants_count =
            static_cast<uint32_t>(Processor::ProcessorPeer::Conferences(core)
                                      .GetClients(Processor::ConferenceKey::Tag(c.tag))
                                      .size());
    }
    return list.Serialize();
}

// Builds each list from nothing, sharing no work between sessions, and hands it to a session that
// drops it.
void RefreshPerSession(Fixture& f) {
    for (const auto& s : Processor::ProcessorPeer::Clients(*f.core).GetCommandSessions()) {
        s->write(PerSessionList(*f.core, Processor::ProcessorPeer::Clients(*f.core).GetId(s)));
    }
}

// The joiner: a member of the joined conference who is not in it yet.
void RunJoins(benchmark::State& state, bool refreshInHandler) {
    Fixture& f = Shared();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        f.Join(kPresent);
        if (refreshInHandler) RefreshPerSession(f);
        // Each join is also timed by hand, because the library reports an average and the
        // percentiles need the single values.
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        // The joiner leaves outside the timed part; without this the next iteration would join a
        // conference the user is already in.
        state.PauseTiming();
        f.core->DisconnectFromConference(f.sessions[kPresent]);
        state.ResumeTiming();
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With 300 joins this is index 297 of the sorted times and the median is index 150. With the
    // reference's two joins both counters read index 1, the slower one.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_JoinMergedRefresh(benchmark::State& state) { RunJoins(state, false); }
// Real time is used because the default, the CPU time of the benchmark's own thread, would miss
// time spent waiting for other threads.
BENCHMARK(BM_JoinMergedRefresh)->UseRealTime()->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_JoinPerSessionRefresh(benchmark::State& state) { RunJoins(state, true); }
BENCHMARK(BM_JoinPerSessionRefresh)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Every session's whole list from the kept snapshot, as the list worker sends them.
void BM_RefreshAllSnapshot(benchmark::State& state) {
    Fixture& f = Shared();
    Processor::ClientContainer& clients = Processor::ProcessorPeer::Clients(*f.core);
    auto error = Common::GetLogger(Common::kErrorLogger);
    db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(*f.core));
    const std::unordered_set<int64_t> online = clients.GetOnlineIds();
    const int64_t now = Now();
    const Processor::ConferenceListSnapshot::Live live{
        Processor::ProcessorPeer::Conferences(*f.core), online, now,
        Processor::ConferenceListSnapshot::NextLocalMidnight(now)};
    // A snapshot of the benchmark's own, apart from any the core keeps. It is loaded once before
    // the loop, so the figure holds the rendering and writing for each session but no database
    // read.
    Processor::ConferenceListSnapshot snapshot(*error);
    snapshot.ReloadAll(conn, live);
    for (auto _ : state) {
        for (const auto& s : clients.GetCommandSessions()) s->write(snapshot.Render(clients.GetId(s)));
    }
}
BENCHMARK(BM_RefreshAllSnapshot)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RefreshAllPerSession(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) RefreshPerSession(f);
}
BENCHMARK(BM_RefreshAllPerSession)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Each pair names the measured benchmark and then its reference. The names carry the iteration
    // count and the real_time suffix that the library appends, so a change to Iterations or
    // UseRealTime above has to be repeated here.
    return mvbench::RunWithRatios(argc, argv,
                                  {{"BM_JoinMergedRefresh/iterations:300/real_time",
                                    "BM_JoinPerSessionRefresh/iterations:2/real_time"},
                                   {"BM_RefreshAllSnapshot/iterations:20/real_time",
                                    "BM_RefreshAllPerSession/iterations:1/real_time"}});
}
