/*
 * Pins down how ClientContainer registers, finds, marks stale, restores and ends the entries it
 * keeps by session. An entry starts with AddClient, either as a command logon that brings the
 * identity or as a secondary channel that joins through an access token. MarkCommandSessionStale
 * hands out a generation, after which the entry is either restored under a new session or claimed
 * with ClaimEnding. The fixture's registry reads a clock that a test moves by hand, so grace
 * periods pass without waiting. Refusals show as an id of -1 or as false, and the tests check the
 * state left behind as well as the result.
 */
#include "processor/registry/ClientContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

using namespace std::chrono_literals;
using Session = ClientContainer::Session;

// The registry's clock counts nanoseconds: the expiry cases set 20 * kSecond of it against a grace
// of 20s.
constexpr int64_t kSecond = 1000000000;

// A registry on a hand-driven monotonic clock.
class ClientContainerTest : public ::testing::Test {
protected:
    // The lambda keeps a pointer to the fixture and reads now_ at each call, so a later Advance is
    // seen by the registry at once.
    ClientContainerTest() : registry_([this] { return now_.load(); }) {}

    // The defaults make a plain command logon of one user. An empty token asks the registry to
    // generate one, so tests that look an entry up by token pass their own.
    Client Logon(const Session& s, int64_t id, std::string_view token = "",
                 std::string_view instance = "inst", std::string_view login = "anna") {
        return registry_.AddClient(s, Proto::MemberType::User, login, "Anna", id, groups_, 42, 7,
                                   600, "key", token, instance);
    }
    // Login, name, number, grants, time limit, key and instance all differ from what Logon passes,
    // so a test can tell a value the restore brought from one the old entry kept.
    Client Restore(const Session& stale, const Session& fresh, std::string_view token = "") {
        return registry_.RestoreStaleCommandSession(stale, fresh, Proto::MemberType::User, "anna2",
                                                    "Anna B", groups_, 43, 9, 700, "key2", token,
                                                    "inst2");
    }
    void Advance(int64_t ns) { now_ += ns; }

    // Atomic because the registry may be called from several threads, as the claim race does. It
    // starts above zero since a stale_time of 0 is what an entry that is not stale shows.
    std::atomic<int64_t> now_{5 * kSecond};
    std::vector<Proto::Group> groups_{Proto::Group(10), Proto::Group(11)};
    // Must stay declared after now_: members are built in this order and destroyed in reverse, so
    // the clock's source outlives the registry that reads it.
    ClientContainer registry_;
};

// Connection numbers identify one connection of a user: the lowest number the user has free.
TEST_F(ClientContainerTest, ConnectionNumbers) {
    struct Step {
        const char* name;
        char op;  // 'c' command logon, 'm' media on the token of session 0, 'd' delete
        int session;
        // Not looked at for 'd' steps, which register nothing; the 0 there is only a filler.
        int32_t expected;  // connection number of the new entry
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the third case a holds 1 and b holds 2. Closing a frees 1, so c gets 1, and d gets 3
    // because 1 and 2 are both held again. The last case shows that a channel draws from the same
    // numbers as command logons, whichever token it joins.
    const Case kCases[] = {
        {"first and second command", {{"a", 'c', 0, 1}, {"b", 'c', 1, 2}}},
        {"media joins token of entry 1", {{"a", 'c', 0, 1}, {"m", 'm', 1, 2}}},
        {"number of a closed connection is reused, live numbers are not",
         {{"a", 'c', 0, 1},
          {"b", 'c', 1, 2},
          {"close a", 'd', 0, 0},
          {"c", 'c', 2, 1},
          {"d", 'c', 3, 3}}},
        {"media never shares a number with a second command",
         {{"a", 'c', 0, 1}, {"b", 'c', 1, 2}, {"m", 'm', 2, 3}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case, so that the numbers start at 1 again.
        ClientContainer registry;
        std::vector<Session> s;
        for (int i = 0; i < 4; ++i) s.push_back(NewSession());
        std::string token;
        for (const Step& st : c.steps) {
            SCOPED_TRACE(st.name);
            if (st.op == 'd') {
                registry.DeleteClient(s[st.session]);
                continue;
            }
            Client got = st.op == 'c'
                             ? registry.AddClient(s[st.session], Proto::MemberType::User, "a", "A",
                                                  5, {}, 0, 0, 0, "", "", "")
                             : registry.AddClient(s[st.session], token, ConnectionType::ctMedia);
            // Only the first registration fills this, since the generated token is not empty. Each
            // case opens with a command logon on session 0, which makes this the token an 'm' step
            // joins.
            if (token.empty()) token = got.access_token;
            EXPECT_EQ(got.connection_id, st.expected);
        }
        // All entries here are of user 5, so numbers may be compared across the whole registry. A
        // failed insert means two entries that are live together share one.
        std::set<int32_t> numbers;
        for (const Client& e : registry.GetClients()) {
            EXPECT_TRUE(numbers.insert(e.connection_id).second) << "shared " << e.connection_id;
        }
    }
}

TEST_F(ClientContainerTest, RefusedRegistrationsChangeNothing) {
    // Session a is registered, so a second logon on it must fail; b stays unregistered, so its
    // refusals come from the token alone.
    auto a = NewSession();
    auto b = NewSession();
    const Client first = Logon(a, 5, "tok");
    ASSERT_EQ(first.id, 5);
    EXPECT_EQ(first.connection_type, ConnectionType::ctCommand);
    // The logon passes no bitrate, so the entry starts with the default until SetMaxBitrate
    // changes it.
    EXPECT_EQ(first.max_input_bitrate, kDefaultMaxInputBitrate);

    // The refused logon names another user, 6, so an entry that had been overwritten would show up
    // in the login and the id read next.
    EXPECT_EQ(
        registry_.AddClient(a, Proto::MemberType::User, "x", "X", 6, {}, 1, 1, 1, "", "", "").id,
        -1);
    EXPECT_EQ(registry_.GetClient(a).login, "anna");
    EXPECT_EQ(registry_.GetId(a), 5);

    EXPECT_EQ(registry_.AddClient(b, "nope", ConnectionType::ctBlob).id, -1);
    EXPECT_EQ(registry_.AddClient(b, "to", ConnectionType::ctBlob).id, -1);  // exact only
    EXPECT_EQ(registry_.GetClientByAccessToken("tok ").id, -1);
    EXPECT_EQ(registry_.GetClientByAccessToken("tOk").id, -1);
    // An empty token asks for a new one in a command logon, but here it must name an existing
    // entry and matches none.
    EXPECT_EQ(registry_.AddClient(b, "", ConnectionType::ctBlob).id, -1);
    EXPECT_EQ(registry_.GetClient(b).id, -1);
    EXPECT_EQ(registry_.GetSessions().size(), 1u);
}

TEST_F(ClientContainerTest, SecondaryEntryTakesIdentityOfTheToken) {
    auto a = NewSession();
    auto blob = NewSession();
    Logon(a, 5, "tok");
    // The caller gives only the token and the channel type; id and login come from the command
    // entry that holds the token.
    const Client b = registry_.AddClient(blob, "tok", ConnectionType::ctBlob);
    EXPECT_EQ(b.id, 5);
    EXPECT_EQ(b.login, "anna");
    EXPECT_EQ(b.connection_type, ConnectionType::ctBlob);
    EXPECT_EQ(b.name, "");  // nothing else is carried over
    EXPECT_TRUE(b.groups.empty());
    EXPECT_EQ(registry_.GetClientByAccessToken("tok").session, a);  // command entries only
    // GetSessions by user counts the command entry and the blob entry, while GetCommandSessions
    // leaves the blob one out.
    EXPECT_EQ(registry_.GetSessions(5).size(), 2u);
    EXPECT_EQ(registry_.GetCommandSessions(5), ClientContainer::Sessions{a});
}

// A channel belongs to the command session it logged on under, when the token's holders stand
// for one command session only: a token a second command session took over (a logon with the
// other's token) leaves the channels opened under it to neither.
TEST_F(ClientContainerTest, ChannelsBelongToTheOneCommandSessionOfTheirToken) {
    // The order of the registrations makes the cases: ownMedia and ownBlob join while own is the
    // only command holder of the token, sharedMedia only after other has logged on with the same
    // token.
    const Session own = NewSession(), ownMedia = NewSession(), ownBlob = NewSession();
    const Session other = NewSession(), sharedMedia = NewSession(), stranger = NewSession();
    Logon(own, 5, "tok");
    ASSERT_EQ(registry_.AddClient(ownMedia, "tok", ConnectionType::ctMedia).id, 5);
    ASSERT_EQ(registry_.AddClient(ownBlob, "tok", ConnectionType::ctBlob).id, 5);  // beside one
    // A command logon may bring a token that is already held. From here two command sessions hold
    // it, so a channel joining later cannot be assigned to one of them.
    Logon(other, 5, "tok", "inst-2");
    ASSERT_EQ(registry_.AddClient(sharedMedia, "tok", ConnectionType::ctMedia).id, 5);
    Logon(stranger, 6, "tok-6", "inst", "bob");

    struct Case {
        const char* name;
        Session channel, command;
        bool belongs;
    };
    const Case kCases[] = {
        {"opened under the only holder", ownMedia, own, true},
        {"opened beside one of its channels", ownBlob, own, true},
        {"not the other holder's", ownMedia, other, false},
        {"opened once two held the token", sharedMedia, own, false},
        {"nor the second holder's", sharedMedia, other, false},
        {"a command session is no channel", other, own, false},
        {"no command session", ownMedia, nullptr, false},
        {"another user's", stranger, own, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The answer rests on who held the token when the channel joined: ownMedia still belongs
        // to own although other holds the token too by now.
        EXPECT_EQ(registry_.IsChannelOf(c.channel, c.command), c.belongs);
    }
}

// The time a command entry's token was issued is what the logon gave, at registration, at a
// restore and with a new token.
TEST_F(ClientContainerTest, TokenTimes) {
    const Session a = NewSession(), fresh = NewSession();
    // The last argument, 1000, is the issue time. The registry returns it as given and does not
    // take it from its own clock, which stands at 5 * kSecond.
    EXPECT_EQ(registry_.AddClient(a, Proto::MemberType::User, "anna", "Anna", 5, groups_, 42, 7,
                                  600, "key", "tok", "inst", 1000)
                  .token_time,
              1000);
    // Replaces the token and its time together; the old token stops finding the entry at once.
    ASSERT_TRUE(registry_.SetAccessToken(a, "tok-2", 2000));
    EXPECT_EQ(registry_.GetClientByAccessToken("tok-2").token_time, 2000);
    EXPECT_EQ(registry_.GetClientByAccessToken("tok").id, -1);
    uint64_t gen = 0;
    ASSERT_TRUE(registry_.MarkCommandSessionStale(a, gen));
    EXPECT_EQ(registry_
                  .RestoreStaleCommandSession(a, fresh, Proto::MemberType::User, "anna", "Anna",
                                              groups_, 42, 7, 600, "key", "tok-3", "inst", 3000)
                  .token_time,
              3000);
    // The restore moved the entry from a to fresh, so a no longer has one to change and the call
    // reports false.
    EXPECT_FALSE(registry_.SetAccessToken(a, "tok-4", 4000));  // moved to the new session
}

// One user holds at most the bound of live entries, command and secondary ones together; a
// stale one (its connection gone) does not count, and the bound holds for that user alone.
TEST_F(ClientContainerTest, EntriesPerUserAreBounded) {
    registry_.SetMaxEntriesPerUser(3);
    std::vector<Session> s;
    for (int i = 0; i < 6; ++i) s.push_back(NewSession());
    ASSERT_EQ(Logon(s[0], 5, "tok").id, 5);
    ASSERT_EQ(Logon(s[1], 5).id, 5);
    EXPECT_FALSE(registry_.AtEntryBound(5));
    // Third live entry of user 5: two command sessions and one media channel reach the bound of 3,
    // so both kinds of registration are refused next.
    ASSERT_EQ(registry_.AddClient(s[2], "tok", ConnectionType::ctMedia).id, 5);
    EXPECT_TRUE(registry_.AtEntryBound(5));
    EXPECT_EQ(Logon(s[3], 5).id, -1);
    EXPECT_EQ(registry_.AddClient(s[3], "tok", ConnectionType::ctBlob).id, -1);
    // A session registered already keeps its entry: a second channel logon on it is refused.
    EXPECT_EQ(registry_.AddClient(s[2], "tok", ConnectionType::ctBlob).id, -1);
    EXPECT_EQ(registry_.GetClient(s[2]).connection_type, ConnectionType::ctMedia);
    // The same holds for a command session: a channel logon on it is refused and does not turn its
    // entry into a media one.
    EXPECT_EQ(registry_.AddClient(s[0], "tok", ConnectionType::ctMedia).id, -1);
    EXPECT_EQ(registry_.GetClient(s[0]).connection_type, ConnectionType::ctCommand);
    // Another user is not held to this one's entries.
    EXPECT_EQ(Logon(s[4], 6, "", "inst", "bert").id, 6);
    EXPECT_FALSE(registry_.AtEntryBound(6));
    // A command entry whose connection went stale leaves its place to a new one.
    uint64_t generation = 0;
    // Leaves s[0] and s[2] live, two of three places. s[3] takes the free one, so s[5] is refused
    // again while the stale entry is still in the registry.
    ASSERT_TRUE(registry_.MarkCommandSessionStale(s[1], generation));
    EXPECT_FALSE(registry_.AtEntryBound(5));
    EXPECT_EQ(Logon(s[3], 5).id, 5);
    EXPECT_EQ(Logon(s[5], 5).id, -1);
    // Without a bound, nothing is refused.
    registry_.SetMaxEntriesPerUser(0);
    EXPECT_FALSE(registry_.AtEntryBound(5));
    EXPECT_EQ(Logon(s[5], 5).id, 5);
}

// The front end closes a session that has not logged on at its deadline: every registration
// that succeeds tells the session so (once), and no refused one does.
TEST_F(ClientContainerTest, RegistrationsMarkTheSessionLoggedOn) {
    using mvtest::RecordingSession;
    // Kept as RecordingSession pointers because the test reads the count of logon notices from
    // each session afterwards.
    auto command = std::make_shared<RecordingSession>();
    auto media = std::make_shared<RecordingSession>();
    auto stranger = std::make_shared<RecordingSession>();
    auto fresh = std::make_shared<RecordingSession>();
    Logon(command, 5, "tok");
    Logon(command, 6);                                             // refused: registered
    registry_.AddClient(media, "tok", ConnectionType::ctMedia);    // joins the command channel
    registry_.AddClient(stranger, "nope", ConnectionType::ctBlob);  // refused: no such token
    // The command session is live here, so the restore fails before stranger is told anything; its
    // count must stay 0 after this and the refused blob logon.
    Restore(command, stranger);                                     // refused: not stale
    uint64_t gen = 0;
    ASSERT_TRUE(registry_.MarkCommandSessionStale(command, gen));
    ASSERT_EQ(Restore(command, fresh, "tok").id, 5);
    // Still 1: neither the refused second logon nor the move to fresh tells the old session again.
    EXPECT_EQ(command->Logons(), 1);
    EXPECT_EQ(media->Logons(), 1);
    EXPECT_EQ(stranger->Logons(), 0);
    EXPECT_EQ(fresh->Logons(), 1);
}

TEST_F(ClientContainerTest, GeneratedTokens) {
    std::set<std::string> tokens;
    // regex_match needs the whole token to fit, so a longer or shorter one fails as well as one
    // with capitals.
    const std::regex hex32("[0-9a-f]{32}");
    for (int i = 0; i < 20; ++i) {
        auto s = NewSession();
        const Client c = Logon(s, 100 + i);
        EXPECT_TRUE(std::regex_match(c.access_token, hex32)) << c.access_token;
        tokens.insert(c.access_token);
        EXPECT_EQ(registry_.GetClientByAccessToken(c.access_token).session, s);
    }
    // The set drops duplicates, so a size of 20 means that no two logons got the same token.
    EXPECT_EQ(tokens.size(), 20u);
}

TEST_F(ClientContainerTest, MarkStale) {
    auto cmd = NewSession();
    auto media = NewSession();
    auto stranger = NewSession();
    const Client c = Logon(cmd, 5, "tok");
    registry_.AddClient(media, "tok", ConnectionType::ctMedia);

    // An arbitrary start value that shows whether a refused call writes to the output argument.
    // The media entry is refused because only command entries go stale, the stranger because it
    // has no entry.
    uint64_t gen = 77;
    EXPECT_FALSE(registry_.MarkCommandSessionStale(media, gen));
    EXPECT_FALSE(registry_.MarkCommandSessionStale(stranger, gen));
    EXPECT_EQ(gen, 77u);
    ASSERT_TRUE(registry_.MarkCommandSessionStale(cmd, gen));
    EXPECT_EQ(gen, 1u);
    uint64_t again = 0;
    // Marking twice is refused and does not move the generation on, so the number handed out by
    // the first call stays valid.
    EXPECT_FALSE(registry_.MarkCommandSessionStale(cmd, again));
    EXPECT_EQ(registry_.GetClient(cmd).stale_generation, 1u);

    EXPECT_TRUE(registry_.IsStale(cmd));
    // With a generation given, the entry must be stale and in that very stale period; without one,
    // being stale is enough.
    EXPECT_TRUE(registry_.IsStale(cmd, gen));
    EXPECT_FALSE(registry_.IsStale(cmd, gen + 1));
    EXPECT_FALSE(registry_.IsStale(media));
    EXPECT_TRUE(registry_.GetCommandSessions().empty());
    // Counts live command entries only: the media entry is still there, as the two sessions on the
    // next check show, but adds nothing.
    EXPECT_EQ(registry_.GetClientsCount(), 0u);
    EXPECT_EQ(registry_.GetSessions().size(), 2u);
    EXPECT_TRUE(registry_.IsOnline(5));
    EXPECT_TRUE(registry_.IsOnline("anna"));
    EXPECT_EQ(registry_.GetOnlineIds(), std::unordered_set<int64_t>{5});
    EXPECT_EQ(registry_.GetSession(5, c.connection_id), nullptr);  // stale entries are skipped
    EXPECT_EQ(registry_.FindStaleCommandSession(5), cmd);
    EXPECT_EQ(registry_.FindStaleCommandSessions(5, "inst"), ClientContainer::Sessions{cmd});
    // The instance id must match as well as the user, so that one control instance does not pick
    // up the leftovers of another.
    EXPECT_TRUE(registry_.FindStaleCommandSessions(5, "other").empty());
}

TEST_F(ClientContainerTest, RestoreKeepsConnectionDevicesAndSsrcs) {
    auto old = NewSession();
    auto fresh = NewSession();
    auto busy = NewSession();
    const Client before = Logon(old, 5, "tok");
    Logon(busy, 6, "", "inst", "bob");
    // Devices, SSRCs and the bitrate are not arguments of the restore, so finding them under the
    // new session shows that the old entry was carried over and not built anew.
    registry_.AddDevice(old, 3, Proto::DeviceType::Camera, 720, "cam", "meta");
    registry_.AddSSRC(old, 1234);
    registry_.SetMaxBitrate(old, 500);

    EXPECT_EQ(Restore(old, fresh).id, -1);  // not stale yet
    uint64_t gen = 0;
    ASSERT_TRUE(registry_.MarkCommandSessionStale(old, gen));
    // The new session must have no entry yet. The refusal leaves both sides as they were: old is
    // still stale and can be restored later, busy is still user 6.
    EXPECT_EQ(Restore(old, busy).id, -1);  // new session already registered
    EXPECT_TRUE(registry_.IsStale(old));
    EXPECT_EQ(registry_.GetId(busy), 6);

    const Client r = Restore(old, fresh, "");
    ASSERT_EQ(r.id, 5);
    EXPECT_EQ(registry_.GetClient(old).id, -1);
    const Client now = registry_.GetClient(fresh);
    EXPECT_EQ(now.connection_id, before.connection_id);
    EXPECT_EQ(now.devices.GetResolution(3), 720u);
    EXPECT_EQ(now.ssrcs, std::vector<uint32_t>{1234});
    EXPECT_EQ(now.max_input_bitrate, 500u);
    EXPECT_FALSE(now.stale);
    EXPECT_EQ(now.stale_time, 0);
    // The restore moves the generation on as well as the mark, so two steps after the logon. A
    // number handed out for the first stale period then cannot match a later one.
    EXPECT_EQ(now.stale_generation, before.stale_generation + 2);
    EXPECT_EQ(now.login, "anna2");
    EXPECT_EQ(now.secure_key, "key2");
    EXPECT_EQ(now.control_instance_id, "inst2");
    EXPECT_NE(now.access_token, "tok");  // an empty token is generated anew
    EXPECT_EQ(registry_.GetClientByAccessToken(now.access_token).session, fresh);
    EXPECT_EQ(registry_.GetClientByAccessToken("tok").id, -1);
    // Look-up by login follows the login given at the restore; the former one no longer finds the
    // entry.
    EXPECT_EQ(registry_.GetSessions("anna2"), ClientContainer::Sessions{fresh});
    EXPECT_TRUE(registry_.GetSessions("anna").empty());

    // Marked again: the generation of the first stale period no longer matches.
    uint64_t gen2 = 0;
    ASSERT_TRUE(registry_.MarkCommandSessionStale(fresh, gen2));
    EXPECT_FALSE(registry_.IsStale(fresh, gen));
    EXPECT_TRUE(registry_.IsStale(fresh, gen2));
    // A token that is not empty is taken as it stands.
    EXPECT_EQ(Restore(fresh, NewSession(), "given").access_token, "given");
}

// Each ending has one owner: of the paths that reach one entry at once (logouts, sweeps, a
// logon's removal of leftovers), exactly one claims it, and a claimed stale entry is no longer
// found, restored or marked stale; a sweep never claims an entry a logon restored.
TEST_F(ClientContainerTest, OneClaimPerEnding) {
    const Session stale = NewSession(), live = NewSession(), media = NewSession();
    const Session fresh = NewSession(), later = NewSession();
    const Client cmd = Logon(stale, 5, "tok");
    Logon(live, 5, "tok-live");
    registry_.AddClient(media, "tok", ConnectionType::ctMedia);
    uint64_t gen = 0;
    ASSERT_TRUE(registry_.MarkCommandSessionStale(stale, gen));
    // Past the 20 s grace used below, so that an empty list of expired sessions can only come from
    // the claim and not from too little time.
    Advance(30 * kSecond);

    // With true the claim takes only a stale entry, as a sweep does; without it a live entry can
    // be claimed too, as a logout does.
    EXPECT_EQ(registry_.ClaimEnding(live, true).id, -1) << "a sweep claims only stale entries";
    EXPECT_EQ(registry_.ClaimEnding(NewSession()).id, -1);
    std::atomic<int> claimed{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
        // i is captured by value since the loop changes it while the threads run. Even ones claim
        // as a sweep, odd ones as a logout; the entry is stale, so either kind may win.
        racers.emplace_back([&, i] {
            const Client got = registry_.ClaimEnding(stale, i % 2 == 0);
            if (got.id != -1) {
                EXPECT_EQ(got.connection_id, cmd.connection_id);
                ++claimed;
            }
        });
    }
    // All threads must have ended before the count is read, or a late claim could be missed.
    for (auto& t : racers) t.join();
    EXPECT_EQ(claimed, 1);
    // Claiming does not remove the entry: whoever got it can still read it and deletes it with
    // DeleteClient when done.
    EXPECT_EQ(registry_.GetClient(stale).id, 5) << "the owner deletes it once it has ended it";
    EXPECT_TRUE(registry_.FindStaleCommandSessions(5).empty());
    EXPECT_TRUE(registry_.FindStaleCommandSessions(5, "inst").empty());
    EXPECT_EQ(registry_.FindStaleCommandSession(5), nullptr);
    EXPECT_TRUE(registry_.FindExpiredStaleCommandSessions(20s).empty());
    EXPECT_EQ(Restore(stale, fresh).id, -1);
    EXPECT_EQ(registry_.GetClient(fresh).id, -1);

    EXPECT_EQ(registry_.ClaimEnding(media).id, 5) << "any entry for a hard logout";
    const Client claimedLive = registry_.ClaimEnding(live);
    EXPECT_EQ(claimedLive.id, 5);
    EXPECT_FALSE(registry_.MarkCommandSessionStale(live, gen)) << "a claimed entry stays live";
    EXPECT_EQ(registry_.FindActiveCommandSession(5, "inst"), nullptr);

    // Restored first: the stale key is gone, and a sweep holding it claims nothing.
    const Session other = NewSession();
    Logon(other, 6, "tok6");
    ASSERT_TRUE(registry_.MarkCommandSessionStale(other, gen));
    ASSERT_EQ(Restore(other, later).id, 6);
    // The restore took the entry away from other, so the old key finds nothing. Under later it
    // exists but is live, which the stale-only claim refuses.
    EXPECT_EQ(registry_.ClaimEnding(other, true).id, -1);
    EXPECT_EQ(registry_.ClaimEnding(later, true).id, -1) << "live again";
}

// A session whose ending a path has claimed is no live command session to any read: no list,
// count or look-up offers it, so that nothing (a conference seat, a notice) is given to it
// after its logout has looked for what it holds.
TEST_F(ClientContainerTest, AClaimedEntryIsLiveToNoRead) {
    const Session ending = NewSession(), live = NewSession();
    Logon(ending, 5, "tok-a");
    Logon(live, 5, "tok-b");
    ASSERT_EQ(registry_.ClaimEnding(ending).id, 5);
    struct Read {
        const char* name;
        // Each read is wrapped to return a list, so that one loop can compare them all; the single
        // look-up becomes a list of one.
        std::function<ClientContainer::Sessions()> read;
    };
    const Read kReads[] = {
        {"every command session", [&] { return registry_.GetCommandSessions(); }},
        {"the user's", [&] { return registry_.GetCommandSessions(int64_t{5}); }},
        {"the login's", [&] { return registry_.GetCommandSessions(std::string_view("anna")); }},
        {"the instance's active one",
         [&] { return ClientContainer::Sessions{registry_.FindActiveCommandSession(5, "inst")}; }},
    };
    for (const Read& r : kReads) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(), ClientContainer::Sessions{live});
    }
    EXPECT_EQ(registry_.GetClientsCount(), 1u);
    EXPECT_EQ(registry_.GetClient(ending).id, 5) << "still there until its owner deletes it";
    // An unregistered session counts as ending too, so a caller can take true as a reason to give
    // it nothing, whether it is claimed or gone.
    EXPECT_TRUE(registry_.IsEnding(ending));
    EXPECT_FALSE(registry_.IsEnding(live));
    EXPECT_TRUE(registry_.IsEnding(NewSession())) << "nothing left to end it";
}

TEST_F(ClientContainerTest, ExpiryAfterGracePeriod) {
    struct Case {
        const char* name;
        int64_t elapsed;
        std::chrono::seconds grace;
        bool listed;
    };
    // The limit is inclusive: one nanosecond short of 20 s is not listed, exactly 20 s is. With a
    // grace of 0 the entry is listed with no time passed at all.
    const Case kCases[] = {
        {"19 s of 20", 19 * kSecond, 20s, false},
        {"just under 20 s", 20 * kSecond - 1, 20s, false},
        {"exactly 20 s", 20 * kSecond, 20s, true},
        {"long ago", 3600 * kSecond, 20s, true},
        {"grace 0 right away", 0, 0s, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::atomic<int64_t> now{kSecond};
        ClientContainer registry([&] { return now.load(); });
        auto s = NewSession();
        auto live = NewSession();
        registry.AddClient(s, Proto::MemberType::User, "a", "A", 5, {}, 0, 0, 0, "", "", "i");
        // A live entry of the same user and instance, which must not be listed however far the
        // clock moves.
        registry.AddClient(live, Proto::MemberType::User, "a", "A", 5, {}, 0, 0, 0, "", "", "i");
        uint64_t gen = 0;
        ASSERT_TRUE(registry.MarkCommandSessionStale(s, gen));
        // The clock moves only after the mark, so the elapsed time counts from the moment the
        // entry went stale and not from its logon.
        now += c.elapsed;
        const auto expired = registry.FindExpiredStaleCommandSessions(c.grace);
        EXPECT_EQ(expired.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(expired.front(), s);
        }
    }
}

// The default registry runs on the steady clock.
TEST(ClientContainerClock, DefaultClockStampsStaleEntries) {
    ClientContainer registry;
    auto s = NewSession();
    registry.AddClient(s, Proto::MemberType::User, "a", "A", 5, {}, 0, 0, 0, "", "", "");
    uint64_t gen = 0;
    ASSERT_TRUE(registry.MarkCommandSessionStale(s, gen));
    // Zero is what a live entry shows, so a value above it means that the mark stamped the time.
    EXPECT_GT(registry.GetClient(s).stale_time, 0);
    EXPECT_EQ(registry.FindExpiredStaleCommandSessions(0s), ClientContainer::Sessions{s});
    EXPECT_TRUE(registry.FindExpiredStaleCommandSessions(3600s).empty());
}

TEST_F(ClientContainerTest, ActiveCommandSessionHasTheHighestNumber) {
    auto a = NewSession();
    auto b = NewSession();
    auto c = NewSession();
    // The numbers come out as a 1, b 2 and c 3. c has the highest but no instance id, so b is the
    // active one for "inst".
    Logon(a, 5, "", "inst");
    Logon(b, 5, "", "inst");
    Logon(c, 5, "", "");
    EXPECT_EQ(registry_.FindActiveCommandSession(5, "inst"), b);
    // An empty instance id matches no entry, so clients that sent none are not taken for one
    // another.
    EXPECT_EQ(registry_.FindActiveCommandSession(5, ""), nullptr);  // even with c's empty id
    EXPECT_TRUE(registry_.FindStaleCommandSessions(5, "").empty());
    uint64_t gen = 0;
    registry_.MarkCommandSessionStale(b, gen);
    // b is still registered but stale, so the look-up falls back to a with the next lower number.
    EXPECT_EQ(registry_.FindActiveCommandSession(5, "inst"), a);
    EXPECT_EQ(registry_.FindActiveCommandSession(6, "inst"), nullptr);
}

TEST_F(ClientContainerTest, AbsentSessionsGiveTheDefaults) {
    auto s = NewSession();
    // An absent session gives 0 here, whereas GetClient returns an entry with id -1; a caller must
    // not mix up the two signs.
    EXPECT_EQ(registry_.GetId(s), 0);
    EXPECT_EQ(registry_.GetConnectionId(s), 0);
    EXPECT_EQ(registry_.GetMaxInputBitrate(s), 0u);
    EXPECT_EQ(registry_.GetName(s), "");
    EXPECT_EQ(registry_.GetTimeLimit(int64_t{5}), 0u);
    EXPECT_EQ(registry_.GetName(int64_t{5}), "");
    EXPECT_EQ(registry_.GetSession(5, 1), nullptr);
    EXPECT_FALSE(registry_.IsOnline(5));
    EXPECT_TRUE(registry_.GetOnlineIds().empty());
    // Not stale, since there is no entry, although IsEnding answers true for such a session.
    EXPECT_FALSE(registry_.IsStale(s));
    EXPECT_FALSE(registry_.SetMaxBitrate(s, 3));
    EXPECT_FALSE(registry_.AddSSRC(s, 3));
    EXPECT_TRUE(registry_.GetClients().empty());
}

TEST_F(ClientContainerTest, FieldsOfOneEntry) {
    auto s = NewSession();
    Logon(s, 5);
    registry_.AddSSRC(s, 7);
    registry_.AddSSRC(s, 8);
    // A repeated SSRC is stored once and keeps its first place; deleting an unknown one changes
    // nothing.
    registry_.AddSSRC(s, 7);
    registry_.DeleteSSRC(s, 99);
    EXPECT_EQ(registry_.GetSSRCs(s), (std::vector<uint32_t>{7, 8}));
    registry_.DeleteSSRC(s, 7);
    EXPECT_EQ(registry_.GetSSRCs(s), (std::vector<uint32_t>{8}));

    registry_.AddDevice(s, 1, Proto::DeviceType::Demonstration, 100, "screen", "m");
    EXPECT_EQ(registry_.GetDeviceType(s, 1), Proto::DeviceType::Demonstration);
    // An unknown device number gives Undefined and adds no device.
    EXPECT_EQ(registry_.GetDeviceType(s, 9), Proto::DeviceType::Undefined);
    registry_.SetDeviceResolution(s, 1, 200);
    EXPECT_EQ(registry_.GetDevices(s).at(1).resolution, 200u);
    registry_.DeleteDevice(s, 1);
    EXPECT_TRUE(registry_.GetDevices(s).empty());
    EXPECT_EQ(registry_.GetSecureKey(s), "key");
    EXPECT_EQ(registry_.GetNumber(s), 42);
    EXPECT_EQ(registry_.GetTimeLimit(s), 600u);
    // Asked by user id, the limit comes from that user's entry; a user without one gives 0.
    EXPECT_EQ(registry_.GetTimeLimit(int64_t{5}), 600u);
    EXPECT_EQ(registry_.GetGroups(s).size(), 2u);
}

TEST_F(ClientContainerTest, ChangesToEveryEntryOfAUser) {
    auto a = NewSession();
    auto b = NewSession();
    auto other = NewSession();
    const Client ca = Logon(a, 5, "tok");
    registry_.AddClient(b, "tok", ConnectionType::ctBlob);
    Logon(other, 6, "", "inst", "bob");
    uint64_t gen = 0;
    // Makes a stale before the changes, so the loop below shows that Update reaches stale and
    // secondary entries as well as live command ones.
    registry_.MarkCommandSessionStale(a, gen);

    registry_.Update(5, "anna.new", "Anna New", {Proto::Group(20)}, 99, 5);
    for (const auto& s : {a, b}) {
        const Client c = registry_.GetClient(s);
        EXPECT_EQ(c.login, "anna.new");
        EXPECT_EQ(c.name, "Anna New");
        EXPECT_EQ(c.number, 99);
        EXPECT_EQ(c.time_limit, 5u);
    }
    EXPECT_EQ(registry_.GetSessions("anna.new").size(), 2u);
    EXPECT_FALSE(registry_.IsOnline("anna"));
    EXPECT_EQ(registry_.GetClient(other).login, "bob");

    // Goes by user id: the blob entry of user 5 gets the new value, while user 6 keeps the 7 from
    // its logon.
    registry_.SetGrants(5, 0x55);
    EXPECT_EQ(registry_.GetClient(b).grants, 0x55u);
    EXPECT_EQ(registry_.GetClient(other).grants, 7u);

    Proto::Group g20(20);
    // Update left one group, 20. Adding it again does not check for a duplicate, which gives the
    // list of two that the renaming needs.
    registry_.AddToGroup(5, g20);  // held twice now
    Proto::Group renamed(20);
    renamed.name = "renamed";
    registry_.UpdateGroup(renamed);
    const auto groups = registry_.GetGroups(a);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].name, "renamed");  // only the first one is replaced
    EXPECT_EQ(groups[1].name, "");
    EXPECT_EQ(ca.connection_id, 1);

    EXPECT_EQ(registry_.GetOnlineIds(), (std::unordered_set<int64_t>{5, 6}));
    // This was the only entry of user 6, so the user goes offline with it; user 5 stays online
    // through its two entries.
    registry_.DeleteClient(other);
    EXPECT_EQ(registry_.GetOnlineIds(), std::unordered_set<int64_t>{5});
}

}  // namespace
}  // namespace Processor
