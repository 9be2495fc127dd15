// The registries' full-table reads (every record, session, online user and count; the running
// conferences) against what the per-entry look-ups say, after every kind of change, and against
// writers on other threads.
#include "processor/registry/ClientContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "processor/registry/ConferenceContainer.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;
using Session = ClientContainer::Session;

struct Expected {
    int64_t id = 0;
    ConnectionType type = ConnectionType::ctNone;
    bool stale = false;
    bool ending = false;  // claimed: no live command session any more
};

// Every full-table read of the registry agrees with the expected entries.
void CheckReads(const ClientContainer& registry, const std::map<Session, Expected>& expected) {
    std::set<Session> all, command;
    std::unordered_set<int64_t> ids;
    for (const auto& [s, e] : expected) {
        all.insert(s);
        ids.insert(e.id);
        if (e.type == ConnectionType::ctCommand && !e.stale && !e.ending) command.insert(s);
    }
    const auto sessions = registry.GetSessions();
    EXPECT_EQ(std::set<Session>(sessions.begin(), sessions.end()), all);
    EXPECT_EQ(sessions.size(), all.size()) << "an entry listed twice";
    const auto live = registry.GetCommandSessions();
    EXPECT_EQ(std::set<Session>(live.begin(), live.end()), command);
    EXPECT_EQ(live.size(), command.size());
    EXPECT_EQ(registry.GetClientsCount(), command.size());
    EXPECT_EQ(registry.GetOnlineIds(), ids);
    const std::vector<Client> records = registry.GetClients();
    EXPECT_EQ(records.size(), all.size());
    for (const Client& c : records) {
        const Client one = registry.GetClient(c.session);
        EXPECT_EQ(c.id, one.id);
        EXPECT_EQ(c.connection_id, one.connection_id);
        EXPECT_EQ(c.connection_type, one.connection_type);
        EXPECT_EQ(c.stale, one.stale);
        EXPECT_EQ(c.login, one.login);
    }
}

// After each step of a case, the full-table reads list exactly the entries held, with their
// current kind and stale state: registrations, secondary channels, a channel refused when it
// registers again on a new token, removals in any order (positions of the listing move), stale marks, restores
// onto new sessions, claims, and user-wide changes.
TEST(FullTableReadTest, ReadsFollowEveryChange) {
    struct Step {
        char op;  // c logon, m media/b blob on the token of `other` (x: a blob refused), d delete,
                  // s stale, r restore `session` onto `other`, e claim ending, g grants of the user
        int session;
        int other = 0;
        int64_t id = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case kCases[] = {
        {"logons and logouts",
         {{'c', 0, 0, 5}, {'c', 1, 0, 6}, {'d', 0}, {'c', 2, 0, 5}, {'d', 2}, {'d', 1}}},
        {"secondary channels", {{'c', 0, 0, 5}, {'m', 1, 0}, {'b', 2, 0}, {'d', 0}, {'d', 2}}},
        {"a channel registered again on another token",
         {{'c', 0, 0, 5}, {'c', 1, 0, 6}, {'m', 2, 0}, {'x', 2, 1}, {'x', 1, 0}, {'d', 1}}},
        {"stale and restored",
         {{'c', 0, 0, 5}, {'m', 1, 0}, {'s', 0}, {'r', 0, 2}, {'s', 2}, {'r', 2, 3}, {'d', 3}}},
        {"claimed, then deleted", {{'c', 0, 0, 5}, {'c', 1, 0, 6}, {'e', 0}, {'d', 0}}},
        {"user-wide change", {{'c', 0, 0, 5}, {'c', 1, 0, 5}, {'g', 0}, {'d', 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ClientContainer registry;
        std::vector<Session> s;
        for (int i = 0; i < 8; ++i) s.push_back(NewSession());
        std::map<Session, Expected> expected;
        for (const Step& st : c.steps) {
            SCOPED_TRACE(std::string(1, st.op) + std::to_string(st.session));
            switch (st.op) {
                case 'c':
                    ASSERT_EQ(registry
                                  .AddClient(s[st.session], Proto::MemberType::User,
                                             "u" + std::to_string(st.id), "U", st.id, {}, 0, 0, 0,
                                             "", "", "i")
                                  .id,
                              st.id);
                    expected[s[st.session]] = {st.id, ConnectionType::ctCommand, false};
                    break;
                case 'm':
                case 'b': {
                    const auto type =
                        st.op == 'm' ? ConnectionType::ctMedia : ConnectionType::ctBlob;
                    const std::string token = registry.GetAccessToken(s[st.other]);
                    const Client added = registry.AddClient(s[st.session], token, type);
                    ASSERT_NE(added.id, -1);
                    expected[s[st.session]] = {added.id, type, false};
                    break;
                }
                case 'x':
                    EXPECT_EQ(registry
                                  .AddClient(s[st.session], registry.GetAccessToken(s[st.other]),
                                             ConnectionType::ctBlob)
                                  .id,
                              -1);
                    break;
                case 'd':
                    registry.DeleteClient(s[st.session]);
                    expected.erase(s[st.session]);
                    break;
                case 's': {
                    uint64_t gen = 0;
                    ASSERT_TRUE(registry.MarkCommandSessionStale(s[st.session], gen));
                    expected[s[st.session]].stale = true;
                    break;
                }
                case 'r': {
                    const Client restored = registry.RestoreStaleCommandSession(
                        s[st.session], s[st.other], Proto::MemberType::User, "r", "R", {}, 0, 0, 0,
                        "", "", "i");
                    ASSERT_NE(restored.id, -1);
                    expected.erase(s[st.session]);
                    expected[s[st.other]] = {restored.id, ConnectionType::ctCommand, false};
                    break;
                }
                case 'e':
                    ASSERT_NE(registry.ClaimEnding(s[st.session]).id, -1);
                    expected[s[st.session]].ending = true;
                    break;
                case 'g':
                    registry.SetGrants(expected[s[st.session]].id, 3);
                    break;
            }
            CheckReads(registry, expected);
        }
    }
}

// After each step, the running conferences and their counts are those with sessions in them:
// joins, leaves, a leave that shuts the conference, an emptied temporary conference, removals.
TEST(FullTableReadTest, RunningConferencesFollowJoinsAndLeaves) {
    struct Step {
        char op;  // j join, l leave, x leave that shuts down, e empty the conference, D delete
        const char* tag;
        int session = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, size_t> running;  // after the last step: tag and session count
    };
    const Case kCases[] = {
        {"nobody joined", {}, {}},
        {"joins", {{'j', "a", 0}, {'j', "a", 1}, {'j', "b", 2}}, {{"a", 2}, {"b", 1}}},
        {"a leave", {{'j', "a", 0}, {'j', "a", 1}, {'l', "a", 0}}, {{"a", 1}}},
        {"the last leave", {{'j', "a", 0}, {'j', "b", 1}, {'l', "a", 0}}, {{"b", 1}}},
        {"a temporary conference emptied",
         {{'j', "t", 0}, {'j', "a", 1}, {'l', "t", 0}},
         {{"a", 1}}},
        {"a shutdown", {{'j', "a", 0}, {'j', "a", 1}, {'j', "a", 2}, {'x', "a", 0}}, {}},
        {"emptied and deleted", {{'j', "a", 0}, {'j', "b", 1}, {'e', "a"}, {'D', "b"}}, {}},
        {"joined again", {{'j', "a", 0}, {'l', "a", 0}, {'j', "a", 0}}, {{"a", 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ConferenceContainer registry;
        registry.AddConference("a", 1, "A", "", Proto::ConferenceType::Undefined, 1, 0, false);
        registry.AddConference("b", 2, "B", "", Proto::ConferenceType::Undefined, 1, 0, false);
        registry.AddConference("t", 3, "T", "", Proto::ConferenceType::Undefined, 1, 0, true);
        std::vector<Session> s;
        for (int i = 0; i < 4; ++i) s.push_back(NewSession());
        for (const Step& st : c.steps) {
            ConferenceContainer::Client left;
            std::vector<ConferenceContainer::Client> remaining;
            bool shutdown = false;
            switch (st.op) {
                case 'j':
                    ASSERT_TRUE(registry.TryAddClient(ConferenceKey::Tag(st.tag), 10 + st.session,
                                                      s[st.session], 0, 0, false, false, false));
                    break;
                case 'l':
                case 'x':
                    ASSERT_TRUE(registry.LeaveClient(
                        ConferenceKey::Tag(st.tag), s[st.session],
                        [&](const auto&, const auto&) { return st.op == 'x'; }, left, remaining,
                        shutdown));
                    break;
                case 'e':
                    registry.DeleteClients(ConferenceKey::Tag(st.tag));
                    break;
                case 'D':
                    registry.DeleteConference(ConferenceKey::Tag(st.tag));
                    break;
            }
        }
        std::map<std::string, size_t> running;
        for (const auto& conf : registry.GetActiveConferences()) {
            EXPECT_TRUE(running.emplace(conf.tag, conf.clients.size()).second) << conf.tag;
            EXPECT_EQ(registry.GetClientsCount(ConferenceKey::Tag(conf.tag)), conf.clients.size());
        }
        EXPECT_EQ(running, c.running);
        for (const char* tag : {"a", "b", "t", "none"}) {
            const auto it = c.running.find(tag);
            EXPECT_EQ(registry.GetClientsCount(ConferenceKey::Tag(tag)),
                      it == c.running.end() ? 0 : it->second)
                << tag;
        }
    }
}

// Walkers on other threads read the entries of one moment while writers change them: every
// user of a writer has exactly one entry at any moment (a stale session restored onto a new
// one, in another shard more often than not), so every walk lists it exactly once, with a
// record whose fields were written together; resident entries are in every walk.
TEST(FullTableReadTest, WalkersSeeOneMomentUnderChurn) {
    constexpr int kWriters = 4;
    constexpr int kResident = 300;
    constexpr int kRounds = 3000;
    ClientContainer registry;
    std::vector<Session> resident;
    for (int i = 0; i < kResident; ++i) {
        resident.push_back(NewSession());
        registry.AddClient(resident.back(), Proto::MemberType::User, "r", "R", 1000 + i, {}, 0, 0,
                           0, "", "", "i");
    }
    std::vector<Session> firsts;
    for (int w = 0; w < kWriters; ++w) {
        firsts.push_back(NewSession());
        registry.AddClient(firsts.back(), Proto::MemberType::User, "l0", "n0", w + 1, {}, 0, 0, 0,
                           "", "", "i");
    }
    std::atomic<int> writersDone{0};
    std::atomic<int> walks{0};
    auto walker = [&] {
        while (writersDone.load() < kWriters || walks.load() < 50) {
            std::map<int64_t, int> perUser;
            for (const Client& c : registry.GetClients()) {
                ++perUser[c.id];
                // login and name are written together by one restore.
                ASSERT_EQ(c.login.substr(1), c.name.substr(1)) << "a torn record";
            }
            for (int w = 0; w < kWriters; ++w) ASSERT_EQ(perUser[w + 1], 1) << "writer " << w;
            for (int i = 0; i < kResident; ++i) ASSERT_EQ(perUser[1000 + i], 1);
            const auto sessions = registry.GetSessions();
            ASSERT_EQ(sessions.size(), static_cast<size_t>(kResident + kWriters));
            const auto online = registry.GetOnlineIds();
            ASSERT_EQ(online.size(), static_cast<size_t>(kResident + kWriters));
            ++walks;
        }
    };
    auto writer = [&](int w) {
        const int64_t user = w + 1;
        Session current = firsts[w];
        for (int round = 1; round <= kRounds; ++round) {
            uint64_t gen = 0;
            ASSERT_TRUE(registry.MarkCommandSessionStale(current, gen));
            Session next = NewSession();
            const std::string n = std::to_string(round);
            ASSERT_EQ(registry
                          .RestoreStaleCommandSession(current, next, Proto::MemberType::User,
                                                      "l" + n, "n" + n, {}, 0, 0, 0, "", "", "i")
                          .id,
                      user);
            current = next;
            registry.AddSSRC(current, static_cast<uint32_t>(round));  // a field of its own
        }
        ++writersDone;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(walker);
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
    for (auto& t : threads) t.join();
    EXPECT_GE(walks.load(), 50);
}

}  // namespace
}  // namespace Processor
