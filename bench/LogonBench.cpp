// Logons per second with 50 concurrent clients, by password (argon2id) and by access token,
// each beside the single credential check that dominates it. The clients call the core's logon
// directly and wait for its answer (password logons are answered from the core's password
// pool): the WebSocket front end is measured on its own.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Config.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/tov/config.h"
#include "processor/Processor.h"
#include "processor/logon/PasswordHash.h"
#include "processor/registry/Client.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectRequest.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kClients = 50;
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
            db::connection conn(db::dbms::sqlite, core->MainDbPath());
            const db::result r =
                db::exec(conn,
                         "insert into clients (id, name, login, password, number, grants, type) "
                         "values (1001, 'Bench', 'bench', ?, 1, 1, 1)",
                         Processor::HashPassword("bench-password"));
            if (!r) std::abort();
        }
        core->Users().AddUser(1001, Proto::MemberType::User, 1, "bench", "", "Bench", {}, 1, 0);
        token = core->MakeAccessToken(core->Users().GetClient(1001));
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

// Logons that were refused or not answered in time are counted ("failed", summed over the
// clients): a rate with failures in it is no rate of logons.
void RunLogons(benchmark::State& state, const Proto::CONNECT_REQUEST::Command& request) {
    int64_t failed = 0;
    for (auto _ : state) {
        if (!LogOnAndOff(request)) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failed"] = static_cast<double>(failed);
}

void BM_PasswordLogon50(benchmark::State& state) {
    Proto::CONNECT_REQUEST::Command r;
    r.login = "bench";
    r.password = "bench-password";
    RunLogons(state, r);
}
BENCHMARK(BM_PasswordLogon50)->Threads(kClients)->UseRealTime()->Iterations(4);

// Reference: one argon2id verification of the same hash, on one thread.
void BM_Argon2idVerify(benchmark::State& state) {
    const std::string hash = Processor::HashPassword("bench-password");
    for (auto _ : state) {
        benchmark::DoNotOptimize(Processor::VerifyPassword(hash, "bench-password"));
    }
}
BENCHMARK(BM_Argon2idVerify)->UseRealTime();

void BM_TokenLogon50(benchmark::State& state) {
    Proto::CONNECT_REQUEST::Command r;
    r.access_token = Shared().token;
    RunLogons(state, r);
}
BENCHMARK(BM_TokenLogon50)->Threads(kClients)->UseRealTime()->Iterations(40);

// Reference: verifying the same token alone (HMAC, two JSON parses, one revocation query).
void BM_TokenVerify(benchmark::State& state) {
    Processor::Client c;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Shared().core->TryGetClientByAccessToken(
            Shared().token, c, "control", nullptr, nullptr));
    }
}
BENCHMARK(BM_TokenVerify)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::off);
    std::printf("argon2id parameters: t=%u, m=%u KiB, p=%u, salt %zu bytes, hash %zu bytes\n",
                Processor::kArgon2TimeCost, Processor::kArgon2MemoryKiB,
                Processor::kArgon2Parallelism, Processor::kArgon2SaltBytes,
                Processor::kArgon2HashBytes);
    Shared();
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_PasswordLogon50/iterations:4/real_time/threads:50", "BM_Argon2idVerify/real_time"},
         {"BM_TokenLogon50/iterations:40/real_time/threads:50", "BM_TokenVerify/real_time"}});
}
