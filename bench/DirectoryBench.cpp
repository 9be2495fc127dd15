// Contact lists for a directory of 5,000 users and 1,000 logged-on sessions: building one full
// list (asked for by a client's search; the logon sends the same list) and refreshing every
// session's group and contact list, each beside the plain read of the users table that every
// list starts from.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdSearchContact.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace {

// Times the building and refreshing of contact lists inside a real processor core running on a
// temporary SQLite database. A single fixture, made on first use and shared by the benchmarks,
// holds the database, the core and the sessions. It writes the same users to the database and to
// the core's in-memory user list, then logs sessions on for the first of them. The reference
// benchmark reads the users table over its own connection, and main pairs the results by benchmark
// name.
constexpr int kUsers = 5000;
// Must not exceed kUsers: session i belongs to user i, so a larger count would log on ids that
// have no row.
constexpr int kSessions = 1000;

// Members are destroyed in reverse order, so the sessions and the core go before the temporary
// directory that holds their database.
struct Directory {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::vector<std::shared_ptr<mvtest::RecordingSession>> sessions;

    Directory() {
        mvtest::ClearCoreOverrides();
        if (!mvtest::UseCoreIni(dir, dir.File("mvserver.conf"), {.fail2ban = false})) std::abort();
        core = std::make_unique<Processor::Processor>();
        if (!core->Run()) std::abort();
        {
            db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(*core));
            // One transaction spans all 10,000 inserts; otherwise SQLite would commit each one
            // separately, making set-up far slower.
            db::transaction tr(conn);
            if (!tr.start()) std::abort();
            const std::string avatar(2048, 'A');
            for (int i = 0; i < kUsers; ++i) {
                // Ids run from 1001 (i = 0, number 1, login user0) to 6000 (i = 4999, number 5000,
                // login user4999). The two loops below repeat this arithmetic and must change with
                // it.
                const int64_t id = 1001 + i;
                if (!db::exec(conn,
                              "insert into clients (id, name, login, password, number, grants, "
                              "type, avatar) values (?, ?, ?, '', ?, 1, 1, ?)",
                              id, "User " + std::to_string(i), "user" + std::to_string(i), i + 1,
                              i % 4 == 0 ? avatar : std::string()) ||
                    !db::exec(conn, "insert into client_groups (client_id, group_id) values (?, 1)",
                              id)) {
                    std::abort();
                }
            }
            if (!tr.commit()) std::abort();
        }
        for (int i = 0; i < kUsers; ++i) {
            Processor::ProcessorPeer::Users(*core).AddUser(
                1001 + i, Proto::MemberType::User, i + 1, "user" + std::to_string(i), "",
                "User " + std::to_string(i), {Proto::Group(1)}, 1, 0);
        }
        for (int i = 0; i < kSessions; ++i) {
            auto s =
                std::make_shared<mvtest::RecordingSession>(mvtest::SessionOptions{.record = false});
            Processor::ProcessorPeer::Clients(*core).AddClient(
                s, Proto::MemberType::User, "user" + std::to_string(i), "User", 1001 + i,
                {Proto::Group(1)}, i + 1, 1, 0, "", "", "");
            sessions.push_back(s);
        }
    }
};

Directory& Shared() {
    static Directory d;
    return d;
}

void BM_FullContactList(benchmark::State& state) {
    const Proto::SEARCH_CONTACT::Command full(Proto::SEARCH_CONTACT::kFullListQuery);
    for (auto _ : state) Shared().core->SearchContact(Shared().sessions[0], full);
    // A constant taken from ContactDirectory, not a count made during the run.
    state.counters["queries"] = Processor::ContactDirectory::kStatements;
}
BENCHMARK(BM_FullContactList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshAllSessions(benchmark::State& state) {
    for (auto _ : state) Shared().core->RefreshContactLists();
    state.counters["sessions"] = kSessions;
    state.counters["queries"] = Processor::ContactDirectory::kStatements;
}
// The fixed count becomes part of the reported name as "/iterations:3", which the pair in main has
// to match.
BENCHMARK(BM_RefreshAllSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Reference: reading the users table alone, as every list does first.
void BM_ReadUsersTable(benchmark::State& state) {
    for (auto _ : state) {
        // Opened inside the loop, so connecting and preparing are timed along with the read.
        db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(*Shared().core));
        db::query q(conn);
        q.prepare(
            "select id, login, name, number, deleted, avatar, position, phone, email, bio, "
            "birth_date, gender, digital_footprint, grants, last_seen from clients order by name");
        // Columns count from 0: 2 is the name, 5 the avatar.
        std::vector<std::string> names;
        while (q.step()) names.push_back(q.get_string(2) + q.get_string(5));
        benchmark::DoNotOptimize(names);
        (void)q.finish();
    }
}
BENCHMARK(BM_ReadUsersTable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    std::printf("directory: %d users (a quarter with 2 KiB avatars), %d sessions\n", kUsers,
                kSessions);
    // Builds the fixture before any timing; otherwise the first benchmark to call Shared() would
    // include the set-up in its measured loop.
    Shared();
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_FullContactList/real_time", "BM_ReadUsersTable/real_time"},
         {"BM_RefreshAllSessions/iterations:3/real_time", "BM_ReadUsersTable/real_time"}});
}
