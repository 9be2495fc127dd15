// Actions inside a running conference and calls, against the real core on a temporary data
// folder with 1,000 logged-on sessions. Sessions drop what is written to them: the figures are
// the server's work (registry copies, building and serialising frames), not a network's.
//
// Figures and their references from the same run:
// - a call rung and answered (the callee found by display name among every registry entry,
//   the ring to its session, the answer checked against the rings and passed to the caller),
//   beside one copy of the registry's entries, which the callee lookup cannot avoid;
// - a reaction in a conference of 50 participants (the sender's record as each of the 50 sees
//   it), beside serialising the same 50 records without any registry call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdCallRequest.h"
#include "proto/CmdCallResponse.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdMemberAction.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"
#include "tests/support/ProcessorPeer.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/TempDir.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kParticipants = 50;
constexpr int kCallee = 500;
const std::string kTag = "bench";

struct Fixture {
    mvtest::TempDir dir;
    std::unique_ptr<Processor::Processor> core;
    std::vector<std::shared_ptr<mvtest::RecordingSession>> sessions;

    Fixture() {
        mvtest::ClearCoreOverrides();
        if (!mvtest::UseCoreIni(dir, dir.File("mvserver.conf"), {.fail2ban = false})) std::abort();
        core = std::make_unique<Processor::Processor>();
        if (!core->Run()) std::abort();
        Processor::ProcessorPeer::Conferences(*core).AddConference(
            kTag, 1, "Bench", "", Proto::ConferenceType::Undefined, 1001, 0, true);
        // Everyone in the base group (made with the main database): each may call all.
        for (int u = 0; u < kUsers; ++u) {
            const int64_t id = 1001 + u;
            const std::string login = "user" + std::to_string(u);
            auto s =
                std::make_shared<mvtest::RecordingSession>(mvtest::SessionOptions{.record = false});
            if (Processor::ProcessorPeer::Clients(*core)
                    .AddClient(s, Proto::MemberType::User, login, "User " + std::to_string(u), id,
                               {Proto::Group(1)}, u, 1, 0, "k", "", "")
                    .id == -1) {
                std::abort();
            }
            if (u < kParticipants) {
                Processor::ProcessorPeer::Conferences(*core).AddClient(
                    Processor::ConferenceKey::Tag(kTag), id, s, 0x2000, u + 1, true, true, false);
            }
            sessions.push_back(std::move(s));
        }
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void BM_CallRingAndAnswer(benchmark::State& state) {
    Fixture& f = Shared();
    const Proto::CALL_REQUEST::Command ring("User " + std::to_string(kCallee), 0, 0,
                                            Proto::CALL_REQUEST::Type::Invocation, 0);
    const Proto::CALL_RESPONSE::Command answer(1001, 1, "", Proto::CALL_RESPONSE::Type{3}, 0);
    for (auto _ : state) {
        f.core->CallRequest(f.sessions[0], ring);
        f.core->CallResponse(f.sessions[kCallee], answer);
    }
}
BENCHMARK(BM_CallRingAndAnswer)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegistryCopy(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(Processor::ProcessorPeer::Clients(*f.core).GetClients());
}
BENCHMARK(BM_RegistryCopy)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ReactionIn50(benchmark::State& state) {
    Fixture& f = Shared();
    Proto::MEMBER_ACTION::Command reaction({}, Proto::MEMBER_ACTION::Action::Reaction, 3);
    for (auto _ : state) f.core->MemberAction(f.sessions[1], reaction);
}
BENCHMARK(BM_ReactionIn50)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Serialize50Records(benchmark::State& state) {
    Fixture& f = Shared();
    const Processor::Client who =
        Processor::ProcessorPeer::Clients(*f.core).GetClient(f.sessions[1]);
    for (auto _ : state) {
        for (int v = 0; v < kParticipants; ++v) {
            const Proto::Member m(who.id, who.type, Proto::MemberState::InConference, who.login,
                                  who.name, "", {}, "", "", 0, 2, true, true, false, 0x2000, false);
            f.sessions[v]->write(Proto::CHANGE_MEMBER_STATE::Command(m).Serialize());
        }
    }
}
BENCHMARK(BM_Serialize50Records)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_CallRingAndAnswer/real_time", "BM_RegistryCopy/real_time"},
         {"BM_ReactionIn50/real_time", "BM_Serialize50Records/real_time"}});
}
