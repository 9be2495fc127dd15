// Logons per second with 50 concurrent clients, by password (argon2id) and by access token,
// each beside the single credential check that dominates it. The clients call the core's logon
// directly and wait for its answer (password logons are answered from the core's password
// pool): the WebSocket front end is measured on its own.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/PasswordHash.h"
#include "common/Config.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/sqlite_connection.h"
#include "common/tov/config.h"
#include "processor/logon/Logon.h"
#include "processor/registry/Client.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdConnectRequest.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kClients = 50;
constexpr const char* kPasswordLogons = "BM_PasswordLogon50/iterations:8/real_time/threads:50";
constexpr const char* kArgon2Verify = "BM_Argon2idVerify/real_time";
constexpr const char* kTokenLogons = "BM_TokenLogon50/iterations:200/real_time/threads:50";
constexpr const char* kTokenBare = "BM_TokenLogonBare50/iterations:400/real_time/threads:50";
constexpr auto kAnswerWait = std::chrono::seconds(10);

// Whether the logon's answer came within kAnswerWait and was a success.
bool WaitForSuccess(mvtest::RecordingSession& session) {
    constexpr std::string_view kAnswer = R"({"connect_response":{"result":)";
    bool success = false;
    const bool answered = session.WaitFor(
        [&](const std::vector<std::string>& written) {
            for (const std::string& m : written) {
                if (m.rfind(kAnswer, 0) != 0) continue;
                success = m.compare(kAnswer.size(), 2, "1,") == 0;
                return true;
            }
            return false;
        },
        kAnswerWait);
    return answered && success;
}

struct Core {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::string token;

    Core() {
        mvtest::ClearCoreOverrides();
        mvtest::SetEnv("MV_JWT_SECRET", "bench-secret");
        if (!mvtest::UseCoreIni(dir, dir.File("mvserver.conf"), {.fail2ban = false})) std::abort();
        core = std::make_unique<Processor::Processor>();
        if (!core->Run()) std::abort();
        {
            db::connection conn(db::dbms::sqlite, Processor::ProcessorPeer::MainDbPath(*core));
            const db::result r =
                db::exec(conn,
                         "insert into clients (id, name, login, password, number, grants, type) "
                         "values (1001, 'Bench', 'bench', ?, 1, 1, 1)",
                         Auth::HashPassword("bench-password"));
            if (!r) std::abort();
        }
        Processor::ProcessorPeer::Users(*core).AddUser(1001, Proto::MemberType::User, 1, "bench",
                                                       "", "Bench", {}, 1, 0);
        token = Processor::ProcessorPeer::Logons(*core).MakeAccessToken(
            Processor::ProcessorPeer::Users(*core).GetClient(1001));
    }
};

Core& Shared() {
    static Core core;
    return core;
}

// One logon, answered, then a logout; false when the logon did not succeed in time.
bool LogOnAndOff(const Proto::CONNECT_REQUEST::Command& request) {
    auto session = std::make_shared<mvtest::RecordingSession>();
    Shared().core->Logon(session, request);
    const bool ok = WaitForSuccess(*session);
    Shared().core->Logout(session, true);
    return ok;
}

// The CPU time the whole process used, in seconds.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Logons that were refused or not answered in time are counted ("failed", summed over the
// clients): a rate with failures in it is no rate of logons. The first client also reports how
// many cores the process kept busy meanwhile ("cores_busy"): on a machine that other work
// shares, fewer than it has.
void RunLogons(benchmark::State& state, const Proto::CONNECT_REQUEST::Command& request) {
    // One logon first, untimed, as the bare reference opens its connections and compiles its
    // statements before its loop: a server's threads live on, and keep theirs.
    int64_t failed = LogOnAndOff(request) ? 0 : 1;
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!LogOnAndOff(request)) ++failed;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
    if (state.thread_index() == 0 && wall.count() > 0)
        state.counters["cores_busy"] = (ProcessCpuSeconds() - cpu0) / wall.count();
}

void BM_PasswordLogon50(benchmark::State& state) {
    Proto::CONNECT_REQUEST::Command r;
    r.login = "bench";
    r.password = "bench-password";
    RunLogons(state, r);
}
BENCHMARK(BM_PasswordLogon50)->Threads(kClients)->UseRealTime()->Iterations(8);

// Reference: one argon2id verification of the same hash, on one thread.
void BM_Argon2idVerify(benchmark::State& state) {
    const std::string hash = Auth::HashPassword("bench-password");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Auth::VerifyPassword(hash, "bench-password"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2idVerify)->UseRealTime();
// Reference: the same verification on a thread per core at once, bare: what the machine gives
// while other work shares it.
BENCHMARK(BM_Argon2idVerify)
    ->UseRealTime()
    ->Threads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));

void BM_TokenLogon50(benchmark::State& state) {
    Proto::CONNECT_REQUEST::Command r;
    r.access_token = Shared().token;
    RunLogons(state, r);
}
BENCHMARK(BM_TokenLogon50)->Threads(kClients)->UseRealTime()->Iterations(200);

// Reference: verifying the same token alone (HMAC, two JSON parses, one revocation query).
void BM_TokenVerify(benchmark::State& state) {
    Processor::Client c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Processor::ProcessorPeer::Logons(*Shared().core)
                .TryGetClientByAccessToken(Shared().token, c, "control", nullptr, nullptr));
    }
}
BENCHMARK(BM_TokenVerify)->UseRealTime();

// The SQL statements one token logon and its logout run (read off an SQLite trace of
// BM_TokenLogon50, values as the bench user gives them), besides the revocation look-up that
// the token check makes itself.
constexpr const char* kLogonMainStatements[] = {
    "select g.id, g.parent_id, g.tag, g.name, g.owner_id, coalesce(g.grants, 0) from "
    "client_groups cg join groups g on g.id = cg.group_id where cg.client_id = ?1 and g.deleted "
    "is null and cg.deleted is null order by cg.id",
    "update clients set last_seen = ?2 where id = ?1",
    "select target_type, target_key from chat_mutes where owner_id = ?1 order by target_type, "
    "target_key",
    "select id, parent_id, owner_id, tag, name, coalesce(grants, 0), deleted from groups order by "
    "name, id",
    "select id, login, name, number, deleted, avatar, position, phone, email, bio, birth_date, "
    "gender, digital_footprint, grants, last_seen from clients order by name",
    "select client_id, group_id, deleted from client_groups order by id",
    "select id, parent_id, owner_id, tag, name, coalesce(grants, 0), deleted from groups order by "
    "name, id",
    "select c.id, c.tag, c.name, c.descr, c.type, c.grants, u.name, u.id, c.avatar from "
    "conferences c join clients u on c.founder_id = u.id where c.deleted is null",
    "select m.conference_id, m.client_id, m.grants, u.login, u.name from conference_clients m "
    "join clients u on m.client_id = u.id join conferences c on c.id = m.conference_id where "
    "c.deleted is null order by m.conference_id, m.rank, m.id",
    "select s.conference_id, s.schedule_time, s.weak_days, s.time_limit from conference_scheduler "
    "s join conferences c on c.id = s.conference_id where c.deleted is null order by "
    "s.conference_id, s.schedule_time, s.id",
};
constexpr const char* kLogonHistoryStatements[] = {
    "select guid, dt, type, author_id, sender_id, text_value, data_preview, data_url from "
    "messages where subscriber_id = ?1 and status < 3 and coalesce(conference_tag, '') = '' "
    "order by dt desc, id desc limit 500",
};

// One thread's connections to the two files with every statement prepared once.
struct BareLogon {
    sqlite3* main = nullptr;
    sqlite3* history = nullptr;
    std::vector<sqlite3_stmt*> statements;

    BareLogon() {
        main = Open(Processor::ProcessorPeer::MainDbPath(*Shared().core));
        history = Open(Processor::ProcessorPeer::HistoryDbPath(*Shared().core));
        for (const char* sql : kLogonMainStatements) Prepare(main, sql);
        for (const char* sql : kLogonHistoryStatements) Prepare(history, sql);
    }
    ~BareLogon() {
        for (sqlite3_stmt* st : statements) sqlite3_finalize(st);
        sqlite3_close(main);
        sqlite3_close(history);
    }
    static sqlite3* Open(const std::string& path) {
        sqlite3* db = nullptr;
        // Opened as the server opens its files.
        if (sqlite3_open_v2(path.c_str(), &db, db::sqlite::connection::open_flags(), nullptr) !=
            SQLITE_OK)
            std::abort();
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr);
        return db;
    }
    void Prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
            std::abort();
        statements.push_back(st);
    }
    // False when a statement failed.
    bool Run(int64_t now) {
        bool ok = true;
        for (sqlite3_stmt* st : statements) {
            sqlite3_bind_int64(st, 1, 1001);
            if (sqlite3_bind_parameter_count(st) > 1) sqlite3_bind_int64(st, 2, now);
            int rc;
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            }
            ok = ok && rc == SQLITE_DONE;
            sqlite3_reset(st);
        }
        return ok;
    }
};

// Reference: the token check and the logon's SQL statements, bare, by 50 threads on the same
// files: each thread keeps its connections and prepared statements.
void BM_TokenLogonBare50(benchmark::State& state) {
    BareLogon bare;
    Processor::Client c;
    int64_t failed = 0;
    for (auto _ : state) {
        const bool checked =
            Processor::ProcessorPeer::Logons(*Shared().core)
                .TryGetClientByAccessToken(Shared().token, c, "control", nullptr, nullptr);
        if (!bare.Run(std::time(nullptr)) || !checked) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_TokenLogonBare50)->Threads(kClients)->UseRealTime()->Iterations(400);

// After the ratio table, the two logon rates beside what the machine could do bare: password
// logons beside one argon2id verification per core at the one-core rate, token logons beside the
// same SQL statements and token check run bare by as many threads.
class LogonReporter : public mvbench::RatioReporter {
public:
    using RatioReporter::RatioReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            if (const auto it = r.counters.find("items_per_second"); it != r.counters.end())
                perSecond_[r.benchmark_name()] = it->second.value;
            if (const auto it = r.counters.find("cores_busy"); it != r.counters.end())
                coresBusy_[r.benchmark_name()] = it->second.value;
        }
    }

    void Finalize() override {
        RatioReporter::Finalize();
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::printf("\n%-36s %14s %-40s %14s %8s %8s\n", "figure", "per second", "reference",
                    "per second", "ratio", "target");
        Line("password logons, 50 clients", kPasswordLogons,
             std::to_string(cores) + " cores x one-core argon2id rate", kArgon2Verify, cores,
             ">= 0.8");
        Line("token logons, 50 clients", kTokenLogons, "bare SQL + token check, 50 threads",
             kTokenBare, 1, ">= 0.8");
        const std::string allCores =
            std::string(kArgon2Verify) + "/threads:" + std::to_string(cores);
        Line("password logons, 50 clients", kPasswordLogons,
             "the same verifications bare, " + std::to_string(cores) + " threads", allCores.c_str(),
             1, "");
        // What the password logons got per core they kept busy: near 1 when nothing but the
        // verifications costs, whatever else the machine runs.
        const auto busy = coresBusy_.find(kPasswordLogons);
        if (busy != coresBusy_.end() && busy->second > 0) {
            std::printf(
                "password logons kept %.1f of %u cores busy; per busy core: %.2f of the "
                "one-core argon2id rate\n",
                busy->second, cores,
                perSecond_[kPasswordLogons] / busy->second / perSecond_[kArgon2Verify]);
        }
    }

private:
    void Line(const char* name, const char* figure, const std::string& refName,
              const char* reference, double scale, const char* target) {
        const auto f = perSecond_.find(figure);
        const auto r = perSecond_.find(reference);
        if (f == perSecond_.end() || r == perSecond_.end() || r->second <= 0) return;
        const double ref = r->second * scale;
        std::printf("%-36s %14.0f %-40s %14.0f %8.2f %8s\n", name, f->second, refName.c_str(), ref,
                    f->second / ref, target);
    }

    std::map<std::string, double> perSecond_;
    std::map<std::string, double> coresBusy_;
};

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    std::printf("argon2id parameters: t=%u, m=%u KiB, p=%u, salt %zu bytes, hash %zu bytes\n",
                Auth::kArgon2TimeCost, Auth::kArgon2MemoryKiB, Auth::kArgon2Parallelism,
                Auth::kArgon2SaltBytes, Auth::kArgon2HashBytes);
    Shared();
    benchmark::Initialize(&argc, argv);
    LogonReporter reporter({{kPasswordLogons, kArgon2Verify},
                            {kTokenLogons, "BM_TokenVerify/real_time"},
                            {kTokenLogons, kTokenBare}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
