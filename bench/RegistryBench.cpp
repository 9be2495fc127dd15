// Registry hot paths.
//
// Look-ups: 10,000 logged-on clients, 16 threads looking up clients by session (a copy of the
// record, as every command handler does) and sessions by user id, while a churn thread logs
// clients on and off all the time. Reference: the same look-up in a bare std::unordered_map
// under a std::shared_mutex with the same churn; and, for the user id, the linear scan over all
// clients that an unindexed registry would do.
//
// Visibility: one device announced to 300 and 1,000 participants: one snapshot of the conference
// and one sight per receiver. Reference: the same decisions computed over a bare vector of
// participants without any lock, the sender searched for each receiver.
//
// Walkers: 10,000 logged-on clients in 200 conferences; 4 threads log a client on, join it to a
// conference, leave and log it off again, while 3 threads walk every entry as the server's
// full-table readers do (the conference-list refresher's command sessions and their users, the
// online list, the administrators' running conferences with every client record). Reference:
// the same logons and logouts with nobody walking.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/Sight.h"
#include "support/RatioMain.h"
#include "tests/support/RecordingSession.h"

namespace {

using Processor::Client;
using Processor::ClientContainer;
using Processor::ConferenceContainer;
using Session = std::shared_ptr<IWSSession>;

// Sessions here are only held, compared and hashed.
Session NullSession() {
    return std::make_shared<mvtest::RecordingSession>(
        mvtest::SessionOptions{.ip = "", .port = "", .record = false});
}

constexpr int kClients = 10000;
constexpr int kUsers = 5000;  // two connections per user on average
constexpr int kThreads = 16;

// A fast per-thread index generator.
struct Picker {
    uint64_t state;
    size_t Next(size_t n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>(state >> 33) % n;
    }
};

// --- the registry -------------------------------------------------------------------------

struct RegistryWorld {
    ClientContainer registry;
    std::vector<Session> resident;
    std::atomic<bool> stop{false};
    std::thread churn;

    RegistryWorld() {
        for (int i = 0; i < kClients; ++i) {
            resident.push_back(NullSession());
            registry.AddClient(resident.back(), Proto::MemberType::User,
                               "user" + std::to_string(i % kUsers), "User", i % kUsers,
                               {Proto::Group(1)}, i, 0, 0, "key", "", "inst");
        }
        churn = std::thread([this] {
            std::vector<Session> window;
            for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                auto s = NullSession();
                registry.AddClient(s, Proto::MemberType::User, "churn", "Churn",
                                   static_cast<int64_t>(n % kUsers), {}, 0, 0, 0, "", "", "");
                window.push_back(s);
                if (window.size() > 64) {
                    registry.DeleteClient(window.front());
                    window.erase(window.begin());
                }
            }
            for (auto& s : window) registry.DeleteClient(s);
        });
    }
    ~RegistryWorld() {
        stop = true;
        churn.join();
    }
};

// --- the reference: a bare map under a shared_mutex ----------------------------------------

struct BareWorld {
    mutable std::shared_mutex mutex;
    std::unordered_map<const IWSSession*, std::shared_ptr<Client>> bySession;
    std::unordered_map<int64_t, std::vector<Session>> byUser;
    std::vector<Session> resident;
    std::atomic<bool> stop{false};
    std::thread churn;

    void Add(const Session& s, int64_t id) {
        auto c = std::make_shared<Client>();
        c->id = id;
        c->session = s;
        c->login = "user" + std::to_string(id);
        c->name = "User";
        c->groups = {Proto::Group(1)};
        std::unique_lock lock(mutex);
        bySession.emplace(s.get(), std::move(c));
        byUser[id].push_back(s);
    }
    void Remove(const Session& s) {
        std::unique_lock lock(mutex);
        const auto it = bySession.find(s.get());
        if (it == bySession.end()) return;
        auto& v = byUser[it->second->id];
        v.erase(std::find(v.begin(), v.end(), s));
        bySession.erase(it);
    }

    BareWorld() {
        for (int i = 0; i < kClients; ++i) {
            resident.push_back(NullSession());
            Add(resident.back(), i % kUsers);
        }
        churn = std::thread([this] {
            std::vector<Session> window;
            for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                auto s = NullSession();
                Add(s, static_cast<int64_t>(n % kUsers));
                window.push_back(s);
                if (window.size() > 64) {
                    Remove(window.front());
                    window.erase(window.begin());
                }
            }
            for (auto& s : window) Remove(s);
        });
    }
    ~BareWorld() {
        stop = true;
        churn.join();
    }
};

// Built by thread 0 before the timed loop (whose start is a barrier for all threads) and
// destroyed by it after the loop.
std::unique_ptr<RegistryWorld> gRegistry;
std::unique_ptr<BareWorld> gBare;

template <class World>
void SetUp(benchmark::State& state, std::unique_ptr<World>& world) {
    if (state.thread_index() == 0) world = std::make_unique<World>();
}

template <class World>
void TearDown(benchmark::State& state, std::unique_ptr<World>& world) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) world.reset();
}

void BM_LookupBySession(benchmark::State& state) {
    SetUp(state, gRegistry);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    for (auto _ : state) {
        const Session& s = gRegistry->resident[pick.Next(kClients)];
        Client c = gRegistry->registry.GetClient(s);
        benchmark::DoNotOptimize(c);
    }
    TearDown(state, gRegistry);
}

void BM_RefLookupBySession(benchmark::State& state) {
    SetUp(state, gBare);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    for (auto _ : state) {
        const Session& s = gBare->resident[pick.Next(kClients)];
        Client c;
        {
            std::shared_lock lock(gBare->mutex);
            const auto it = gBare->bySession.find(s.get());
            if (it != gBare->bySession.end()) c = *it->second;
        }
        benchmark::DoNotOptimize(c);
    }
    TearDown(state, gBare);
}

void BM_LookupByUserId(benchmark::State& state) {
    SetUp(state, gRegistry);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    for (auto _ : state) {
        auto sessions =
            gRegistry->registry.GetCommandSessions(static_cast<int64_t>(pick.Next(kUsers)));
        benchmark::DoNotOptimize(sessions);
    }
    TearDown(state, gRegistry);
}

void BM_RefLookupByUserId(benchmark::State& state) {
    SetUp(state, gBare);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    for (auto _ : state) {
        std::vector<Session> sessions;
        {
            std::shared_lock lock(gBare->mutex);
            const auto it = gBare->byUser.find(static_cast<int64_t>(pick.Next(kUsers)));
            if (it != gBare->byUser.end()) sessions = it->second;
        }
        benchmark::DoNotOptimize(sessions);
    }
    TearDown(state, gBare);
}

// What an unindexed registry does: scan every client for the user id.
void BM_RefScanByUserId(benchmark::State& state) {
    SetUp(state, gBare);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    for (auto _ : state) {
        const auto id = static_cast<int64_t>(pick.Next(kUsers));
        std::vector<Session> sessions;
        {
            std::shared_lock lock(gBare->mutex);
            for (const auto& [key, c] : gBare->bySession) {
                if (c->id == id) sessions.push_back(c->session);
            }
        }
        benchmark::DoNotOptimize(sessions);
    }
    TearDown(state, gBare);
}

#define MV_LOOKUP(bm) BENCHMARK(bm)->Threads(kThreads)->UseRealTime()->MinTime(1.0)
MV_LOOKUP(BM_LookupBySession);
MV_LOOKUP(BM_RefLookupBySession);
MV_LOOKUP(BM_LookupByUserId);
MV_LOOKUP(BM_RefLookupByUserId);
MV_LOOKUP(BM_RefScanByUserId);

// --- visibility -------------------------------------------------------------------------------

// A conference of n participants: every 10th a speaker, every 50th a presenter, cameras on.
struct Room {
    ConferenceContainer registry;
    std::vector<Session> sessions;
    explicit Room(int n) {
        registry.AddConference("room", 1, "Room", "", Proto::ConferenceType::Undefined, 1, 0,
                               false);
        for (int i = 0; i < n; ++i) {
            sessions.push_back(NullSession());
            uint32_t grants = 0;
            if (i % 10 == 0) grants |= Processor::MemberGrant::speaker;
            if (i % 50 == 1) grants |= Processor::MemberGrant::presenter;
            registry.TryAddClient(Processor::ConferenceKey::Tag("room"), i, sessions.back(), grants,
                                  i, true, true, false);
        }
    }
};

void BM_AnnounceVisibility(benchmark::State& state) {
    Room room(static_cast<int>(state.range(0)));
    const Session sender = room.sessions[room.sessions.size() / 2 + 3];  // not a speaker
    for (auto _ : state) {
        // One snapshot of the conference, the sender's entry found once, one sight a receiver.
        int seen = 0;
        const auto here = room.registry.GetPresence(Processor::ConferenceKey::Tag("room"));
        const ConferenceContainer::Client* from = nullptr;
        for (const auto& e : here.clients) {
            if (e.session == sender) from = &e;
        }
        for (const auto& receiver : here.clients) {
            seen += from != nullptr && Processor::Sight::Of(here.type, *from, receiver).camera;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RefAnnounceVisibility(benchmark::State& state) {
    Room room(static_cast<int>(state.range(0)));
    const std::vector<ConferenceContainer::Client> clients =
        room.registry.GetClients(Processor::ConferenceKey::Tag("room"));
    const Session sender = room.sessions[room.sessions.size() / 2 + 3];
    auto find = [&](const IWSSession* s) -> const ConferenceContainer::Client* {
        for (const auto& e : clients) {
            if (e.session.get() == s) return &e;
        }
        return nullptr;
    };
    for (auto _ : state) {
        int seen = 0;
        for (const auto& receiver : clients) {
            const auto* to = find(receiver.session.get());
            const auto* from = find(sender.get());
            benchmark::DoNotOptimize(to);
            seen += from != nullptr && to != nullptr && from->has_camera &&
                    ((from->grants & Processor::MemberGrant::speaker) != 0 ||
                     (to->grants & Processor::MemberGrant::presenter) != 0 || from == to);
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AnnounceVisibility)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefAnnounceVisibility)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

// --- logons and logouts beside full-table walkers ----------------------------------------------

constexpr int kRooms = 200;
constexpr int kLogonThreads = 4;

std::string RoomTag(int i) { return "room" + std::to_string(i); }

struct WalkedWorld {
    ClientContainer clients;
    ConferenceContainer conferences;
    std::vector<Session> resident;
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;

    explicit WalkedWorld(bool walk) {
        for (int r = 0; r < kRooms; ++r) {
            conferences.AddConference(RoomTag(r), r + 1, "Room", "",
                                      Proto::ConferenceType::Undefined, 1, 0, false);
        }
        for (int i = 0; i < kClients; ++i) {
            resident.push_back(NullSession());
            const int64_t user = i % kUsers;
            clients.AddClient(resident.back(), Proto::MemberType::User,
                              "user" + std::to_string(user), "User", user, {Proto::Group(1)}, i,
                              0, 0, "key", "", "inst");
            const std::string room = RoomTag(i % kRooms);
            conferences.TryAddClient(Processor::ConferenceKey::Tag(room), user, resident.back(), 0,
                                     i, true, true, false);
        }
        if (!walk) return;
        walkers.emplace_back([this] {  // the conference-list refresher
            while (!stop.load(std::memory_order_relaxed)) {
                int64_t sum = 0;
                for (const Session& s : clients.GetCommandSessions()) sum += clients.GetId(s);
                benchmark::DoNotOptimize(sum);
            }
        });
        walkers.emplace_back([this] {  // the online list
            while (!stop.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(clients.GetOnlineIds());
            }
        });
        walkers.emplace_back([this] {  // the administrators' running conferences
            while (!stop.load(std::memory_order_relaxed)) {
                benchmark::DoNotOptimize(conferences.GetActiveConferences());
                benchmark::DoNotOptimize(clients.GetClients());
            }
        });
    }
    ~WalkedWorld() {
        stop = true;
        for (auto& t : walkers) t.join();
    }
};

std::unique_ptr<WalkedWorld> gWalked;

// One logon and one logout as the core makes them: the entry, a join, a leave, the claim of its
// ending and the deletion.
void LogonLogout(benchmark::State& state, bool walk) {
    if (state.thread_index() == 0) gWalked = std::make_unique<WalkedWorld>(walk);
    Picker pick{static_cast<uint64_t>(state.thread_index()) + 1};
    Processor::ConferenceContainer::Client left;
    std::vector<Processor::ConferenceContainer::Client> remaining;
    for (auto _ : state) {
        const auto user = static_cast<int64_t>(pick.Next(kUsers));
        const std::string tag = RoomTag(static_cast<int>(pick.Next(kRooms)));
        auto s = NullSession();
        gWalked->clients.AddClient(s, Proto::MemberType::User, "user" + std::to_string(user),
                                   "User", user, {Proto::Group(1)}, 0, 0, 0, "key", "", "inst");
        gWalked->conferences.TryAddClient(Processor::ConferenceKey::Tag(tag), user, s, 0, 0, true,
                                          true, false);
        bool shutdown = false;
        gWalked->conferences.LeaveClient(
            Processor::ConferenceKey::Tag(tag), s, [](const auto&, const auto&) { return false; },
            left, remaining, shutdown);
        benchmark::DoNotOptimize(gWalked->clients.ClaimEnding(s));
        gWalked->clients.DeleteClient(s);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) gWalked.reset();
}

void BM_LogonLogoutWithWalkers(benchmark::State& state) { LogonLogout(state, true); }
void BM_RefLogonLogout(benchmark::State& state) { LogonLogout(state, false); }

#define MV_CHURN(bm) BENCHMARK(bm)->Threads(kLogonThreads)->UseRealTime()->MinTime(1.0)
MV_CHURN(BM_LogonLogoutWithWalkers);
MV_CHURN(BM_RefLogonLogout);

}  // namespace

int main(int argc, char** argv) {
    const std::string threads = "/min_time:1.000/real_time/threads:16";
    const std::string churn = "/min_time:1.000/real_time/threads:4";
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_LookupBySession" + threads, "BM_RefLookupBySession" + threads},
         {"BM_LookupByUserId" + threads, "BM_RefLookupByUserId" + threads},
         {"BM_LookupByUserId" + threads, "BM_RefScanByUserId" + threads},
         {"BM_AnnounceVisibility/300", "BM_RefAnnounceVisibility/300"},
         {"BM_AnnounceVisibility/1000", "BM_RefAnnounceVisibility/1000"},
         {"BM_LogonLogoutWithWalkers" + churn, "BM_RefLogonLogout" + churn}});
}
