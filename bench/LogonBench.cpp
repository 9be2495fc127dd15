// Logons per second with 50 concurrent clients, by password (argon2id) and by access token,
// each beside the single credential check that dominates it. The clients call the core's logon
// directly and wait for its answer (password logons are answered from the core's password
// pool): the WebSocket front end is measured on its own.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/Config.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/tov/config.h"
#include "processor/registry/Client.h"
#include "processor/logon/PasswordHash.h"
#include "processor/Processor.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectRequest.h"
#include "support/RatioMain.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kClients = 50;
constexpr auto kAnswerWait = std::chrono::seconds(10);

// Keeps only whether the logon's answer has come and whether it was a success.
class AnswerSession : public IWSSession {
public:
    void write(std::string&& message) override {
        constexpr std::string_view kAnswer = R"({"connect_response":{"result":)";
        if (message.rfind(kAnswer, 0) != 0) return;
        {
            std::lock_guard lock(mutex_);
            answered_ = true;
            success_ = message.compare(kAnswer.size(), 2, "1,") == 0;
        }
        cv_.notify_all();
    }
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "1"; }

    // True when a success came within kAnswerWait.
    bool WaitForSuccess() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kAnswerWait, [this] { return answered_; }) && success_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool answered_ = false;  // guarded by mutex_
    bool success_ = false;   // guarded by mutex_
};

struct Core {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::string token;

    Core() {
        ::setenv("MV_JWT_SECRET", "bench-secret", 1);
        ::setenv("MV_FAIL2BAN", "0", 1);
        Common::ReloadEnv();
        const std::string d = dir.path().string();
        const std::string ini = dir.File("mvserver.conf");
        FILE* f = std::fopen(ini.c_str(), "w");
        std::fprintf(f,
                     "[Db]\nMainDb=%s/main.db\nSecurityDb=%s/security.db\nHistoryDb=%s/"
                     "history.db\n[Storage]\nRoot=%s/storage\n[User]\nInstalled=1\n",
                     d.c_str(), d.c_str(), d.c_str(), d.c_str());
        std::fclose(f);
        tov::config::use_ini_file(ini);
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
    auto session = std::make_shared<AnswerSession>();
    Shared().core->Logon(session, request);
    const bool ok = session->WaitForSuccess();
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
