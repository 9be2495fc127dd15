// 16 threads log on and off, open secondary channels, go stale and come back, join and leave
// stored and temporary conferences and look everything up at once; run under ThreadSanitizer
// too (make test SANITIZE=thread). Afterwards nothing temporary may remain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/Sight.h"
#include "processor/registry/UserList.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

constexpr int kThreads = 16;
constexpr int kUsers = 64;
constexpr int kStored = 4;
const auto kRunTime = std::chrono::milliseconds(1500);

std::string StoredTag(int i) { return "stored-" + std::to_string(i); }

// No two entries of one user hold the same connection number (one consistent snapshot).
void CheckConnectionNumbers(const std::vector<Client>& snapshot) {
    std::set<std::pair<int64_t, int32_t>> seen;
    for (const Client& c : snapshot) {
        ASSERT_GT(c.connection_id, 0);
        ASSERT_TRUE(seen.emplace(c.id, c.connection_id).second)
            << "user " << c.id << " connection " << c.connection_id << " shared";
    }
}

struct Worker {
    ClientContainer& clients;
    ConferenceContainer& conferences;
    UserList& users;
    int index;
    std::atomic<bool>& stop;
    int& rounds;

    void Run() {
        std::mt19937 rng(1234 + index);
        auto pick = [&](int n) { return static_cast<int>(rng() % n); };
        for (int round = 0; !stop.load(); rounds = ++round) {
            const int64_t user = 1 + pick(kUsers);
            auto session = NewSession();
            const Client me = clients.AddClient(session, Proto::MemberType::User,
                                                "u" + std::to_string(user), "User", user, {}, 0, 0,
                                                0, "", "", "inst-" + std::to_string(index));
            ASSERT_EQ(me.id, user);
            ASSERT_EQ(clients.GetClientByAccessToken(me.access_token).id, user);
            auto media = NewSession();
            ASSERT_EQ(clients.AddClient(media, me.access_token, ConnectionType::ctMedia).id, user);
            clients.AddSSRC(session, 1000 + round);
            clients.AddDevice(session, round, Proto::DeviceType::Camera, 720, "cam", "");

            // A stored conference and, every other round, a temporary one of our own.
            const std::string stored = StoredTag(pick(kStored));
            const std::string temp = "temp-" + std::to_string(index) + "-" + std::to_string(round);
            const bool useTemp = round % 2 == 0;
            if (useTemp) {
                conferences.AddConference(temp, 100000 + index * 100000 + round, "T", "",
                                          Proto::ConferenceType::Undefined, user, 0, true);
                ASSERT_TRUE(conferences.TryAddClient(ConferenceKey::Tag(temp), user, session, 0, 0,
                                                     true, true, false));
            }
            ASSERT_TRUE(conferences.TryAddClient(ConferenceKey::Tag(stored), user, session, 0,
                                                 pick(5), true, true, false));
            ASSERT_EQ(conferences.GetConnectedClientConferenceTags(session).size(),
                      useTemp ? 2u : 1u);
            conferences.SetClientRaisedHand(ConferenceKey::Tag(stored), session, true);
            conferences.SetClientReactionStatus(ConferenceKey::Tag(stored), session, pick(7));
            conferences.MoveClientToTop(ConferenceKey::Tag(stored), session);
            const auto here = conferences.GetPresence(ConferenceKey::Tag(stored));
            conferences.GetPresenceOf(session);
            for (const auto& other : here.clients) {
                for (const auto& self : here.clients) {
                    if (self.session == session) Sight::Of(here.type, other, self);
                }
            }
            conferences.SetClientGrants(1 + pick(kStored), user, MemberGrant::speaker);
            users.GetClient(user);
            users.GetClient("u" + std::to_string(user));
            ASSERT_EQ(clients.GetId(session), user);
            clients.GetSessions(user);
            clients.GetCommandSessions(user);
            if (round % 16 == 0) CheckConnectionNumbers(clients.GetClients());

            // Half the time the command connection drops and a reconnect takes the entry over.
            if (pick(2) == 0) {
                uint64_t gen = 0;
                ASSERT_TRUE(clients.MarkCommandSessionStale(session, gen));
                auto again = NewSession();
                const Client back = clients.RestoreStaleCommandSession(
                    session, again, Proto::MemberType::User, "u" + std::to_string(user), "User", {},
                    0, 0, 0, "", "", "inst");
                ASSERT_EQ(back.connection_id, me.connection_id);
                ASSERT_EQ(back.ssrcs.size(), 1u);
                // Only the first conference holding the old session moves to the new one;
                // the old session leaves the other.
                ASSERT_TRUE(conferences.ReplaceClientSession(session, again));
                conferences.DeleteClient(ConferenceKey::Tag(stored), session);
                if (useTemp) conferences.DeleteClient(ConferenceKey::Tag(temp), session);
                session = again;
            }
            conferences.DeleteClient(ConferenceKey::Tag(stored), session);
            if (useTemp) conferences.DeleteClient(ConferenceKey::Tag(temp), session);
            ASSERT_EQ(conferences.GetConnectedClientConferenceTag(session), "");
            clients.DeleteClient(media);
            clients.DeleteClient(session);
        }
    }
};

TEST(RegistryChurn, SixteenThreadsLeaveNothingBehind) {
    ClientContainer clients;
    ConferenceContainer conferences;
    UserList users;
    for (int u = 1; u <= kUsers; ++u) {
        users.AddUser(u, Proto::MemberType::User, u, "u" + std::to_string(u), "", "User", {}, 0, 0);
    }
    for (int i = 0; i < kStored; ++i) {
        const std::string stored = StoredTag(i);
        conferences.AddConference(stored, 1 + i, "S", "", Proto::ConferenceType::Undefined, 1, 0,
                                  false);
        conferences.AddMember(ConferenceKey::Tag(stored), 1, 0, 0,
                              false);  // one stored member each
    }
    std::atomic<bool> stop{false};
    std::vector<int> rounds(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(
            [&, t] { Worker{clients, conferences, users, t, stop, rounds[t]}.Run(); });
    }
    // A reader that only looks, like the work timer and the administration API.
    std::thread reader([&] {
        while (!stop.load()) {
            CheckConnectionNumbers(clients.GetClients());
            conferences.GetActiveConferences();
            clients.FindExpiredStaleCommandSessions(std::chrono::seconds(0));
            clients.GetClientsCount();
        }
    });
    std::this_thread::sleep_for(kRunTime);  // the run's length, not a synchronisation
    stop = true;
    for (auto& th : threads) th.join();
    reader.join();

    EXPECT_TRUE(clients.GetClients().empty());
    EXPECT_TRUE(conferences.GetActiveConferences().empty());
    for (int i = 0; i < kStored; ++i) {
        const std::string stored = StoredTag(i);
        SCOPED_TRACE(stored);
        EXPECT_TRUE(conferences.GetClients(ConferenceKey::Tag(stored)).empty());
        const auto members = conferences.GetMembers(ConferenceKey::Tag(stored));
        ASSERT_EQ(members.size(), 1u);  // only the stored member, no temporary one
        EXPECT_EQ(members[0].id, 1);
        EXPECT_FALSE(members[0].temp);
    }
    // Every temporary conference went with its last participant.
    int total = 0;
    for (int t = 0; t < kThreads; ++t) {
        total += rounds[t];
        for (int round = 0; round <= rounds[t]; round += 2) {
            const int64_t id = 100000 + t * 100000 + round;
            ASSERT_EQ(conferences.GetConferenceTag(id), "") << "temporary conference remains";
        }
    }
    EXPECT_GT(total, kThreads);  // the run did churn
}

// Changes to every entry of a user or group (a rename, a grant, a group change) run beside the
// users' own reads and the changes of each connection's devices and SSRCs, and beside whole
// copies of the registry: each copy sees each entry whole (run under ThreadSanitizer too).
TEST(RegistryChurn, UserChangesBesideEachSessionsOwnFields) {
    ClientContainer clients;
    constexpr int kSessions = 8;
    auto named = [](int64_t id, std::string name) {
        Proto::Group g;
        g.id = id;
        g.name = std::move(name);
        return g;
    };
    const Proto::Group group = named(7, "g");
    std::vector<ClientContainer::Session> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(NewSession());
        const int64_t user = 1 + i % 2;  // two users with four connections each
        ASSERT_EQ(clients
                      .AddClient(sessions.back(), Proto::MemberType::User,
                                 "u" + std::to_string(user), "User", user, {group}, 0, 0, 0, "",
                                 "", "")
                      .id,
                  user);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each session's own connection: its fields change and it reads itself.
    for (int i = 0; i < kSessions; ++i) {
        threads.emplace_back([&, i] {
            const auto& session = sessions[i];
            for (uint32_t n = 0; !stop.load(); ++n) {
                clients.AddSSRC(session, n);
                clients.AddDevice(session, static_cast<int32_t>(n % 4), Proto::DeviceType::Camera,
                                  n, "cam", "");
                clients.SetMaxBitrate(session, n);
                const Client me = clients.GetClient(session);
                ASSERT_EQ(me.id, 1 + i % 2);
                ASSERT_FALSE(clients.GetGroups(session).empty());
                clients.GetName(session);
                clients.DeleteSSRC(session, n);
            }
        });
    }
    // The directory's changes to whole users and groups.
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            const int64_t user = 1 + n % 2;
            clients.Update(user, "u" + std::to_string(user), "Name " + std::to_string(n),
                           {group}, n, static_cast<uint64_t>(n));
            clients.SetGrants(user, static_cast<uint32_t>(n));
            // The update above put the user back to the one group: at most two.
            clients.AddToGroup(user, named(8, "h"));
            clients.UpdateGroup(named(7, "g" + std::to_string(n)));
        }
    });
    // Whole copies, as the administration API takes them.
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (const Client& c : clients.GetClients()) {
                ASSERT_FALSE(c.name.empty());
                ASSERT_FALSE(c.groups.empty());
            }
            clients.GetClientByAccessToken(clients.GetAccessToken(sessions[0]));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the run's length
    stop = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(clients.GetClients().size(), static_cast<size_t>(kSessions));
    EXPECT_EQ(clients.GetClient(sessions[0]).groups.front().id, 7);
}

}  // namespace
}  // namespace Processor
