/*
 * Exercises ConferenceContainer, a registry that finds a conference by tag or id and keeps two
 * lists for it: members, who may be offline, and clients, the connected sessions. Joining adds a
 * client and, for a user who isn't a member yet, a temporary member entry; the tests then change
 * grants, order, tags or sessions and read both lists back. Much of what they check is how the two
 * lists affect each other: which bits reach both, and what disappears along with the last session.
 * Two tests run a reader thread against a writer to show that a bulk change appears in one step.
 * ConferenceTest supplies the registry and short helpers, while tests that loop over cases either
 * build a local registry per case or delete the conference after each round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SpeakerRule.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

using Session = ConferenceContainer::Session;
// The default type for the helpers. In such a conference the speaker bit can be taken away again,
// unlike in a symmetric one.
constexpr auto kPlain = Proto::ConferenceType::Undefined;
constexpr auto kSym = Proto::ConferenceType::Symmetric;

// GoogleTest constructs a new fixture object for each TEST_F, so reg_ starts empty and ids and
// tags such as 1 and "t" can be reused from test to test.
class ConferenceTest : public ::testing::Test {
protected:
    // Stored and plain unless told otherwise. Tests that depend on the conference vanishing with
    // its last session must pass temp = true.
    void Add(std::string_view tag, int64_t id, bool temp = false,
             Proto::ConferenceType type = kPlain) {
        reg_.AddConference(tag, id, "Name", "Descr", type, 1, 0x10, temp);
    }
    // The three trailing flags are camera, microphone and demonstration, so a session joined this
    // way has a camera and nothing else. ReplaceClientSession relies on that when it expects the
    // camera on the new session. The result is false when the tag names no conference.
    bool Join(std::string_view tag, int64_t user, const Session& s, uint32_t grants = 0,
              uint32_t order = 0) {
        return reg_.TryAddClient(ConferenceKey::Tag(tag), user, s, grants, order, true, false,
                                 false);
    }
    ConferenceContainer reg_;
};

// Reads on an unknown conference answer with neutral values instead of failing: -1 for ids and
// founders, an empty string for names and tags, zero for grants and layout. Callers therefore have
// to treat -1 or "" as "not there".
TEST_F(ConferenceTest, FreshRegistryGivesDefaults) {
    EXPECT_EQ(reg_.GetConferenceTag(1), "");
    EXPECT_EQ(reg_.GetConferenceName(int64_t{1}), "");
    EXPECT_EQ(reg_.GetConferenceFounder(int64_t{1}), -1);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("t")), -1);
    EXPECT_EQ(reg_.GetConferenceFounder(ConferenceKey::Tag("t")), -1);
    EXPECT_EQ(reg_.GetConferenceName(ConferenceKey::Tag("t")), "");
    EXPECT_FALSE(reg_.GetConferenceTemp(ConferenceKey::Tag("t")));
    EXPECT_EQ(reg_.GetConferenceGrants(ConferenceKey::Tag("t")), 0u);
    EXPECT_EQ(reg_.GetConferenceLayout(ConferenceKey::Tag("t")), 0u);
    EXPECT_EQ(reg_.GetConfType(ConferenceKey::Tag("t")), kPlain);
    EXPECT_TRUE(reg_.GetActiveConferences().empty());
    EXPECT_TRUE(reg_.GetMembersConferences(5).empty());
    // Changes aimed at a missing conference must do nothing. The reads after them would show it if
    // one of these calls had created an entry for "t" as a side effect.
    reg_.DeleteConference(ConferenceKey::Tag("t"));
    reg_.SetConferenceLayout(ConferenceKey::Tag("t"), 3);
    reg_.AddMember(ConferenceKey::Tag("t"), 5, 0, 0, false);
    reg_.AddMember(int64_t{1}, 5, 0, 0, false);
    reg_.DeleteMember(5);
    EXPECT_FALSE(
        reg_.TryAddClient(ConferenceKey::Tag("t"), 5, NewSession(), 0, 0, false, false, false));
    EXPECT_TRUE(reg_.GetClients(ConferenceKey::Tag("t")).empty());
    EXPECT_TRUE(reg_.GetMembers(ConferenceKey::Tag("t")).empty());
}

// Adding under a tag already in use is a replacement, not a merge: the new id, name and temp flag
// apply, while layout, clients and members start from nothing. UpdateConference is the call that
// keeps them.
TEST_F(ConferenceTest, AddConferenceTwiceEmptiesTheRecord) {
    Add("t", 1);
    Join("t", 5, NewSession());
    reg_.AddMember(ConferenceKey::Tag("t"), 6, 0, 0, false);
    reg_.SetConferenceLayout(ConferenceKey::Tag("t"), 4);
    reg_.AddConference("t", 2, "Second", "D2", kSym, 9, 0x20, true);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("t")), 2);
    EXPECT_EQ(reg_.GetConferenceName(ConferenceKey::Tag("t")), "Second");
    EXPECT_EQ(reg_.GetConferenceLayout(ConferenceKey::Tag("t")), 0u);
    EXPECT_TRUE(reg_.GetClients(ConferenceKey::Tag("t")).empty());
    EXPECT_TRUE(reg_.GetMembers(ConferenceKey::Tag("t")).empty());
    EXPECT_TRUE(reg_.GetConferenceTemp(ConferenceKey::Tag("t")));
}

TEST_F(ConferenceTest, UpdateConference) {
    Add("t", 1);
    auto s = NewSession();
    Join("t", 5, s);
    reg_.SetConferenceLayout(ConferenceKey::Tag("t"), 4);

    // The record is looked up by id, not by tag. Id 99 doesn't exist, so conference 1 keeps its
    // name even though the tag "t" matches.
    reg_.UpdateConference(99, "t", "X", "Y", kSym, 3, 0, false,
                          &SpeakerRule::Speaks);  // no such id
    EXPECT_EQ(reg_.GetConferenceName(ConferenceKey::Tag("t")), "Name");

    reg_.UpdateConference(1, "t", "Renamed", "D", kPlain, 3, 0x40, false, &SpeakerRule::Speaks);
    EXPECT_EQ(reg_.GetConferenceName(ConferenceKey::Tag("t")), "Renamed");
    EXPECT_EQ(reg_.GetConferenceFounder(ConferenceKey::Tag("t")), 3);
    // An update under the same tag rewrites the descriptive fields and leaves the live state
    // alone: the connected session and layout 4 are still there.
    EXPECT_EQ(reg_.GetClients(ConferenceKey::Tag("t")).size(), 1u);
    EXPECT_EQ(reg_.GetConferenceLayout(ConferenceKey::Tag("t")), 4u);

    // A new tag moves the whole record. The old tag stops resolving, the id now leads to "t2", and
    // layout, client and member come along.
    reg_.UpdateConference(1, "t2", "Moved", "D", kPlain, 3, 0x40, false, &SpeakerRule::Speaks);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("t")), -1);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("t2")), 1);
    EXPECT_EQ(reg_.GetConferenceTag(1), "t2");
    EXPECT_EQ(reg_.GetClients(ConferenceKey::Tag("t2")).size(), 1u);
    EXPECT_EQ(reg_.GetConferenceLayout(ConferenceKey::Tag("t2")), 4u);
    // This is the temporary entry that Join made for user 5; nobody was added as a member
    // explicitly.
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t2")).size(), 1u);
    // The way back from a session to its tag has to follow the rename too, or the session would
    // still point at "t", which no longer resolves.
    EXPECT_EQ(reg_.GetConnectedClientConferenceTag(s), "t2");
    const auto active = reg_.GetActiveConferences();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].tag, "t2");
    EXPECT_EQ(active[0].next_start, 2000000000);
}

TEST_F(ConferenceTest, MemberList) {
    Add("a", 1);
    Add("b", 2);
    Add("empty", 3);
    // Members can be added by conference id or by tag. Both routes reach the same list, so the
    // second call below finds user 5 already present and leaves grants 0x400, order 3 and temp
    // false as they were.
    reg_.AddMember(int64_t{1}, 5, 0x400, 3, false);
    reg_.AddMember(ConferenceKey::Tag("a"), 5, 0x800, 9, true);  // already a member: unchanged
    reg_.AddMember(ConferenceKey::Tag("b"), 5, 0, 0, false);
    reg_.AddMember(ConferenceKey::Tag("b"), 6, 0, 0, false);
    auto members = reg_.GetMembers(ConferenceKey::Tag("a"));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].grants, 0x400u);
    EXPECT_EQ(members[0].order, 3u);
    EXPECT_FALSE(members[0].temp);
    // A member added directly has no session. Only an entry made by a join carries one, as
    // TemporaryMembershipEndsWithTheLastSession shows.
    EXPECT_EQ(members[0].session, nullptr);
    auto confs = reg_.GetMembersConferences(5);
    // Sorted so that the check doesn't depend on the order in which the registry lists a user's
    // conferences.
    std::sort(confs.begin(), confs.end());
    EXPECT_EQ(confs, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(reg_.IsConferenceMember(ConferenceKey::Tag("b"), 6));

    auto s = NewSession();
    Join("a", 5, s);
    // With a user id alone the removal covers every conference; the overload with a conference id
    // first, used in GrantChangesKeepRuntimeBits, is limited to that one.
    reg_.DeleteMember(5);  // from every conference, the connection stays
    EXPECT_FALSE(reg_.IsConferenceMember(ConferenceKey::Tag("a"), 5));
    EXPECT_FALSE(reg_.IsConferenceMember(ConferenceKey::Tag("b"), 5));
    EXPECT_EQ(reg_.GetClients(ConferenceKey::Tag("a")).size(), 1u);
    // Takes the conference id. User 6 was the last member of "b", since user 5 was removed from it
    // above.
    reg_.DeleteAllMembers(2);
    EXPECT_TRUE(reg_.GetMembers(ConferenceKey::Tag("b")).empty());
    // Only conferences with connected sessions are active.
    const auto active = reg_.GetActiveConferences();
    // Conference "b" has had members but no session, and "empty" has had neither, so "a" is the
    // only active one.
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].tag, "a");
}

// The wanted order is granted when it is free; otherwise the result is the highest order plus one.
// With orders 3, 7 and 5, wanting 4 gives 4 and wanting 5 gives 7 + 1 = 8. When the highest is
// already the largest uint32_t, adding one would wrap around, so the lowest free value is used: 2
// for {0, 1, max}, and 0 for {max}.
TEST(ConferenceOrder, WantedOrNextAfterHighest) {
    // Builds entries with only the order filled in, as that is what distinguishes the cases.
    auto entries = [](std::vector<uint32_t> orders) {
        std::vector<ConferenceContainer::Client> out;
        for (uint32_t o : orders) {
            ConferenceContainer::Client e;
            e.order = o;
            out.push_back(e);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint32_t> orders;
        uint32_t wanted;
        uint32_t expected;
    };
    const Case kCases[] = {
        {"empty keeps wanted", {}, 123456, 123456},
        {"free wanted", {3, 7, 5}, 4, 4},
        {"taken wanted", {3, 7, 5}, 5, 8},
        {"highest is the largest value: lowest free", {0, 1, 4294967295u}, 1, 2},
        {"highest is the largest value, zero free", {4294967295u}, 4294967295u, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetClientConferenceOrder(entries(c.orders), c.wanted), c.expected);
    }
}

TEST_F(ConferenceTest, AdmissionOrderAndRepeatedAdmission) {
    Add("t", 1);
    auto a = NewSession();
    auto b = NewSession();
    auto c = NewSession();
    EXPECT_TRUE(Join("t", 5, a, 0, 7));
    EXPECT_TRUE(Join("t", 6, b, 0, 20));
    EXPECT_TRUE(Join("t", 7, c, 0, 7));  // taken: highest (20) + 1
    // Clients come back in the order they joined, not sorted by their order value: a, b, c hold 7,
    // 20 and 21.
    auto clients = reg_.GetClients(ConferenceKey::Tag("t"));
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].order, 7u);
    EXPECT_EQ(clients[2].order, 21u);

    // Sets one bit of each kind that a repeated admission has to preserve, so that the expected
    // grants word below can show them all together.
    reg_.SetClientSpeaker(ConferenceKey::Tag("t"), a, true);
    reg_.SetClientRaisedHand(ConferenceKey::Tag("t"), a, true);
    reg_.SetClientReactionStatus(ConferenceKey::Tag("t"), a, 3);
    reg_.SetClientMusicMode(ConferenceKey::Tag("t"), a, true);
    // Second admission of the same session: new grants and flags, kept order, speaker and
    // runtime bits.
    EXPECT_TRUE(
        reg_.TryAddClient(ConferenceKey::Tag("t"), 99, a, MemberGrant::deaf, 1, false, true, true));
    clients = reg_.GetClients(ConferenceKey::Tag("t"));
    ASSERT_EQ(clients.size(), 3u);
    // The repeated admission asked for user 99 and order 1. An entry is recognised by its session,
    // so it keeps user 5 and order 7, and no member entry appears for 99.
    EXPECT_EQ(clients[0].id, 5);
    EXPECT_EQ(clients[0].order, 7u);
    // Only deaf comes from the new grants word. The speaker bit, the raised hand, reaction 3 and
    // music mode are carried over from the entry as it stood.
    EXPECT_EQ(clients[0].grants, MemberGrant::deaf | MemberGrant::speaker |
                                     MemberGrant::raised_hand | MemberGrant::reaction_3 |
                                     MemberGrant::music_mode);
    EXPECT_FALSE(clients[0].has_camera);
    EXPECT_TRUE(clients[0].has_microphone && clients[0].has_demonstration);
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t")).size(), 3u);
    EXPECT_EQ(reg_.GetMemberValues(ConferenceKey::Tag("t"), a),
              std::make_pair(clients[0].grants, uint32_t{7}));
    // A session that isn't connected gives zero for both values, which can't be told apart from a
    // connected session holding no grants and order 0.
    EXPECT_EQ(reg_.GetMemberValues(ConferenceKey::Tag("t"), NewSession()), std::make_pair(0u, 0u));
}

TEST_F(ConferenceTest, SymmetricConferenceKeepsEveryoneSpeaking) {
    // In a symmetric conference the speaker bit follows from the type: the session joins with
    // grants 0 and speaks anyway, and a request to take the bit away has no effect.
    Add("t", 1, false, kSym);
    auto a = NewSession();
    Join("t", 5, a);
    EXPECT_TRUE(reg_.IsClientSpeaker(ConferenceKey::Tag("t"), a));
    reg_.SetClientSpeaker(ConferenceKey::Tag("t"), a, false);
    EXPECT_TRUE(reg_.IsClientSpeaker(ConferenceKey::Tag("t"), a));
    reg_.SetClientGrants(1, 5, MemberGrant::moderator);
    // The connected entry gets the speaker bit added on top of the given word, while the member
    // entry holds just the moderator bit. The derived bit must not leak into the member list.
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a),
              MemberGrant::moderator | MemberGrant::speaker);
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t"))[0].grants, MemberGrant::moderator);

    // The counterpart in a plain conference, where the speaker bit comes from the grants given at
    // the join and can be cleared.
    Add("p", 2);
    auto b = NewSession();
    Join("p", 5, b, MemberGrant::speaker);
    reg_.SetClientSpeaker(ConferenceKey::Tag("p"), b, false);
    EXPECT_FALSE(reg_.IsClientSpeaker(ConferenceKey::Tag("p"), b));
}

TEST_F(ConferenceTest, TemporaryMembershipEndsWithTheLastSession) {
    Add("t", 1);
    // User 6 is a member before joining, so the join finds this entry and doesn't make a temporary
    // one. That is why two members are expected after three joins.
    reg_.AddMember(ConferenceKey::Tag("t"), 6, 0, 0, false);  // stored member
    auto a1 = NewSession();
    auto a2 = NewSession();
    auto m = NewSession();
    Join("t", 5, a1);
    Join("t", 5, a2);
    Join("t", 6, m);
    auto members = reg_.GetMembers(ConferenceKey::Tag("t"));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_TRUE(members[1].temp);
    // The temporary entry remembers the session that created it. The second join by user 5 neither
    // adds an entry nor changes that session.
    EXPECT_EQ(members[1].session, a1);

    // User 5 is still connected through a2, so the membership has to survive the loss of the
    // session that created it. It ends when a2 leaves as well.
    reg_.DeleteClient(ConferenceKey::Tag("t"), a1);
    EXPECT_TRUE(reg_.IsConferenceMember(ConferenceKey::Tag("t"), 5));
    reg_.DeleteClient(ConferenceKey::Tag("t"), a2);
    EXPECT_FALSE(reg_.IsConferenceMember(ConferenceKey::Tag("t"), 5));
    reg_.DeleteClient(ConferenceKey::Tag("t"), m);
    EXPECT_TRUE(reg_.IsConferenceMember(ConferenceKey::Tag("t"), 6));  // stored membership stays
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("t")), 1);       // stored conference stays
}

TEST_F(ConferenceTest, TemporaryConferenceEndsWithItsLastParticipant) {
    Add("tmp", 1, true);
    auto a = NewSession();
    auto b = NewSession();
    Join("tmp", 5, a);
    Join("tmp", 6, b);
    reg_.DeleteClient(ConferenceKey::Tag("tmp"), a);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("tmp")), 1);
    reg_.DeleteClient(ConferenceKey::Tag("tmp"), b);
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("tmp")), -1);

    // Removal doesn't depend on the session having been inside: deleting an unknown session from a
    // temporary conference with no clients still removes the conference.
    Add("never", 2, true);  // a temporary conference that never had a participant
    reg_.DeleteClient(ConferenceKey::Tag("never"), NewSession());
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("never")), -1);
}

// Clearing out all clients returns the former entries in join order. It also applies the same
// endings as single departures: a temporary conference disappears, and in a stored one the
// temporary member 5 goes while the stored member 6 stays.
TEST_F(ConferenceTest, DeleteClients) {
    struct Case {
        const char* name;
        bool temp;
    };
    for (const Case& c : {Case{"stored", false}, Case{"temporary", true}}) {
        SCOPED_TRACE(c.name);
        ConferenceContainer reg;
        reg.AddConference("t", 1, "", "", kPlain, 1, 0, c.temp);
        reg.AddMember(ConferenceKey::Tag("t"), 6, 0, 0, false);
        auto a = NewSession();
        auto b = NewSession();
        reg.TryAddClient(ConferenceKey::Tag("t"), 5, a, 0, 0, false, false, false);
        reg.TryAddClient(ConferenceKey::Tag("t"), 6, b, 0, 0, false, false, false);
        const auto former = reg.DeleteClients(ConferenceKey::Tag("t"));
        ASSERT_EQ(former.size(), 2u);
        EXPECT_EQ(former[0].session, a);
        EXPECT_EQ(former[1].session, b);
        EXPECT_TRUE(reg.GetClients(ConferenceKey::Tag("t")).empty());
        EXPECT_EQ(reg.GetConferenceId(ConferenceKey::Tag("t")), c.temp ? -1 : 1);
        if (!c.temp) {
            EXPECT_FALSE(reg.IsConferenceMember(ConferenceKey::Tag("t"), 5));
            EXPECT_TRUE(reg.IsConferenceMember(ConferenceKey::Tag("t"), 6));
        }
    }
    EXPECT_TRUE(reg_.DeleteClients(ConferenceKey::Tag("none")).empty());
}

// A stay's rows are kept on its connected entry: a second keep, or a keep for an entry that has
// gone, is refused (its caller closes the row); a join again and a move to a new session keep
// them; and every step that takes entries out answers them with the rows they held, once.
TEST_F(ConferenceTest, StayRowsLeaveWithTheirEntry) {
    using Out = std::function<std::vector<ConferenceContainer::Client>(const Session&)>;
    // Each case is one way for entries to leave, reduced to a common form: take the session out
    // and return the entries the registry handed back.
    struct Case {
        const char* name;
        Out takeOut;  // takes the session (and maybe others) out; the entries it answers
    };
    const Case kCases[] = {
        {"delete",
         [&](const Session& s) {
             return std::vector{reg_.DeleteClient(ConferenceKey::Tag("t"), s)};
         }},
        {"leave",
         [&](const Session& s) {
             // LeaveClient answers through its output arguments. The predicate returns true, so
             // the leave shuts the conference down and the remaining entries arrive in rest; the
             // leaver arrives separately in left and is appended so that both are checked alike.
             ConferenceContainer::Client left;
             std::vector<ConferenceContainer::Client> rest;
             bool shutdown = false;
             EXPECT_TRUE(reg_.LeaveClient(
                 ConferenceKey::Tag("t"), s, [](const auto&, const auto&) { return true; }, left,
                 rest, shutdown));
             rest.push_back(left);
             return rest;
         }},
        {"shutdown", [&](const Session&) { return reg_.DeleteClients(ConferenceKey::Tag("t")); }},
        {"deletion",
         [&](const Session&) { return reg_.DeleteConference(ConferenceKey::Tag("t")); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Add("t", 1);
        const Session s = NewSession(), moved = NewSession(), other = NewSession();
        ASSERT_TRUE(Join("t", 5, s));
        ASSERT_TRUE(Join("t", 6, other));
        // Call statistics and attendance are separate slots on one entry, so holding row 11
        // doesn't stop row 12 from being kept. A second statistics row is refused, and 11 remains.
        EXPECT_TRUE(reg_.KeepCallStats(ConferenceKey::Tag("t"), s, 11));
        EXPECT_TRUE(reg_.KeepAttendance(ConferenceKey::Tag("t"), s, 12));
        EXPECT_FALSE(reg_.KeepCallStats(ConferenceKey::Tag("t"), s, 13))
            << "the stay holds one already";
        EXPECT_TRUE(reg_.KeepCallStats(ConferenceKey::Tag("t"), other, 21));
        // Neither step may reset the rows. After the move they are found under the new session,
        // and asking for the old one gives -1 because it has no entry.
        ASSERT_TRUE(Join("t", 5, s)) << "joined again";
        ASSERT_TRUE(reg_.ReplaceClientSession(s, moved));
        EXPECT_EQ(reg_.GetStayRows(ConferenceKey::Tag("t"), moved).stat_id, 11);
        EXPECT_EQ(reg_.GetStayRows(ConferenceKey::Tag("t"), s).stat_id, -1);

        std::map<int64_t, std::pair<int64_t, int64_t>> taken;
        for (const auto& e : c.takeOut(moved)) {
            // An entry without a session means that nothing was removed, so it holds no rows to
            // collect.
            if (e.session) taken[e.id] = {e.rows.stat_id, e.rows.attendance_id};
        }
        EXPECT_EQ(taken[5], std::make_pair(int64_t{11}, int64_t{12}));
        // The plain delete takes out only user 5, so user 6 is checked when present. That user
        // kept statistics row 21 and no attendance; an empty slot on a live entry reads 0, in
        // contrast to -1 for no entry at all.
        if (taken.count(6) != 0) EXPECT_EQ(taken[6], std::make_pair(int64_t{21}, int64_t{0}));
        EXPECT_FALSE(reg_.KeepAttendance(ConferenceKey::Tag("t"), moved, 14))
            << "the entry has gone";
        // A repeated removal answers an empty entry. If it returned the rows again, a caller that
        // closes what it receives would close them twice.
        EXPECT_EQ(reg_.DeleteClient(ConferenceKey::Tag("t"), moved).session, nullptr)
            << "taken once";
        // The plain delete leaves user 6 connected, so the conference is dropped here to give the
        // next case a clean start.
        reg_.DeleteConference(ConferenceKey::Tag("t"));
    }
}

// The smallest order is the top. Moving a client there swaps its order with that of the current
// top entry: for {5, 2, 9}, C takes 2, B takes 9 and A keeps 5. The list positions stay put, which
// is why the results can be compared by index.
TEST_F(ConferenceTest, MoveClientToTop) {
    struct Case {
        const char* name;
        std::vector<uint32_t> orders;
        int moved;
        std::vector<uint32_t> expected;
    };
    const Case kCases[] = {
        {"C to the top swaps with B", {5, 2, 9}, 2, {5, 9, 2}},
        {"B is already on top", {5, 2, 9}, 1, {5, 2, 9}},
        {"orders at or above the bound stay", {100000000, 100000001}, 1, {100000000, 100000001}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ConferenceContainer reg;
        reg.AddConference("t", 1, "", "", kPlain, 1, 0, false);
        std::vector<Session> sessions;
        for (size_t i = 0; i < c.orders.size(); ++i) {
            sessions.push_back(NewSession());
            reg.TryAddClient(ConferenceKey::Tag("t"), 10 + i, sessions.back(), 0, c.orders[i],
                             false, false, false);
        }
        reg.MoveClientToTop(ConferenceKey::Tag("t"), sessions[c.moved]);
        std::vector<uint32_t> got;
        for (const auto& e : reg.GetClients(ConferenceKey::Tag("t"))) got.push_back(e.order);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ConferenceTest, ReplaceClientSession) {
    Add("t", 1);
    auto old = NewSession();
    auto other = NewSession();
    auto fresh = NewSession();
    Join("t", 5, old, MemberGrant::presenter, 4);
    Join("t", 6, other);
    reg_.SetClientHasMicrophone(ConferenceKey::Tag("t"), old, true);
    // The target session already has its own entry in "t"; a replacement would leave one session
    // with two entries there. The call after it is refused because fresh isn't connected anywhere
    // yet.
    EXPECT_FALSE(reg_.ReplaceClientSession(old, other));  // already connected there
    EXPECT_FALSE(reg_.ReplaceClientSession(fresh, NewSession()));
    EXPECT_TRUE(reg_.ReplaceClientSession(old, fresh));
    // The old session must be gone entirely, while the new one takes over grants, order 4 and the
    // device flags, including a microphone switched on after the join.
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), old), 0u);
    EXPECT_EQ(reg_.GetMemberValues(ConferenceKey::Tag("t"), fresh),
              std::make_pair(MemberGrant::presenter, 4u));
    EXPECT_TRUE(reg_.IsClientHasCamera(ConferenceKey::Tag("t"), fresh));
    EXPECT_TRUE(reg_.IsClientHasMicrophone(ConferenceKey::Tag("t"), fresh));
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(fresh), std::vector<std::string>{"t"});
    EXPECT_TRUE(reg_.GetConnectedClientConferenceTags(old).empty());
}

// The tags a session is connected to follow every change of the conferences.
TEST_F(ConferenceTest, ConnectedConferenceTagsFollowEveryChange) {
    using Tags = std::vector<std::string>;
    Add("a", 1);
    Add("b", 2);
    Add("c", 3, true);
    auto s = NewSession();
    auto other = NewSession();
    Join("b", 5, s);
    Join("a", 5, s);
    Join("c", 5, s);
    Join("a", 6, other);
    // With several conferences the single-tag getter answers the one joined first, and the list
    // getter keeps the order of joining rather than sorting by name.
    EXPECT_EQ(reg_.GetConnectedClientConferenceTag(s), "b");  // joined first
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s), (Tags{"b", "a", "c"}));
    Join("b", 5, s);  // repeated admission adds nothing
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s).size(), 3u);

    // A rename replaces the tag at its place in the list, so "b2" stays first.
    reg_.UpdateConference(2, "b2", "", "", kPlain, 1, 0, false, &SpeakerRule::Speaks);  // renamed
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s), (Tags{"b2", "a", "c"}));
    // Conference 3 moves onto a tag held by conference 1, which is dropped together with its
    // clients. Session s was in both and ends up with a single "a", the former "c"; other was only
    // in the dropped one and has no tags left.
    reg_.UpdateConference(3, "a", "", "", kPlain, 1, 0, true,
                          &SpeakerRule::Speaks);  // overwrites "a"
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s), (Tags{"b2", "a"}));
    EXPECT_TRUE(reg_.GetConnectedClientConferenceTags(other).empty());
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("a")), 3);

    // Re-adding a tag empties its record, and the sessions that were inside must lose the tag as
    // well.
    reg_.AddConference("b2", 2, "", "", kPlain, 1, 0, false);  // emptied
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s), (Tags{"a"}));
    // Joining again appends, so the list is now "a", "b2" and "a" counts as the first.
    Join("b2", 5, s);
    auto fresh = NewSession();
    EXPECT_TRUE(reg_.ReplaceClientSession(s, fresh));  // moves only the first ("a")
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(s), (Tags{"b2"}));
    EXPECT_EQ(reg_.GetConnectedClientConferenceTags(fresh), (Tags{"a"}));
    reg_.DeleteConference(ConferenceKey::Tag("b2"));
    EXPECT_EQ(reg_.GetConnectedClientConferenceTag(s), "");
    // The conference now under "a" is number 3, which was updated with temp = true, so removing
    // its sessions removes the conference too.
    reg_.DeleteClients(ConferenceKey::Tag("a"));  // temporary: removed with its sessions
    EXPECT_EQ(reg_.GetConnectedClientConferenceTag(fresh), "");
    EXPECT_EQ(reg_.GetConferenceId(ConferenceKey::Tag("a")), -1);
    EXPECT_FALSE(reg_.ReplaceClientSession(fresh, s));
}

TEST_F(ConferenceTest, RuntimeBitsBelongToTheUser) {
    Add("t", 1);
    auto a1 = NewSession();
    auto a2 = NewSession();
    auto b = NewSession();
    Join("t", 5, a1);
    Join("t", 5, a2);
    Join("t", 6, b);
    // Raised hand, reaction and music mode are set through one session but apply to all of that
    // user's sessions in the conference. User 6 must not be touched.
    reg_.SetClientRaisedHand(ConferenceKey::Tag("t"), a1, true);
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a2), MemberGrant::raised_hand);
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), b), 0u);

    struct Case {
        const char* name;
        std::vector<uint8_t> statuses;
        uint32_t expected;
    };
    // The cases run one after another on the same registry. A new reaction replaces the previous
    // one, so 2 then 4 leaves only reaction_4; 0 clears it, and so does 7, which lies outside the
    // range 1 to 5.
    const Case kCases[] = {
        {"2 then 4", {2, 4}, MemberGrant::reaction_4},
        {"then 0", {2, 0}, 0},
        {"then 7", {5, 7}, 0},
        {"1", {1}, MemberGrant::reaction_1},
        {"5", {5}, MemberGrant::reaction_5},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (uint8_t s : c.statuses) reg_.SetClientReactionStatus(ConferenceKey::Tag("t"), a2, s);
        // The mask is needed because the raised hand from above is still set in the same word.
        EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a1) & MemberGrant::kReactions,
                  c.expected);
    }
    reg_.SetClientMusicMode(ConferenceKey::Tag("t"), a1, true);
    EXPECT_TRUE(reg_.GetClientGrants(ConferenceKey::Tag("t"), a2) & MemberGrant::music_mode);
    // Switched off through the other session than the one that switched it on, to show that the
    // state belongs to the user.
    reg_.SetClientMusicMode(ConferenceKey::Tag("t"), a2, false);
    EXPECT_FALSE(reg_.GetClientGrants(ConferenceKey::Tag("t"), a1) & MemberGrant::music_mode);
}

TEST_F(ConferenceTest, GrantChangesKeepRuntimeBits) {
    Add("t", 1);
    auto a = NewSession();
    Join("t", 5, a, MemberGrant::speaker);
    reg_.SetClientRaisedHand(ConferenceKey::Tag("t"), a, true);
    reg_.SetClientReactionStatus(ConferenceKey::Tag("t"), a, 2);

    // The word given replaces the ordinary grants but has no say over runtime bits. Music mode is
    // dropped from it, the raised hand and reaction 2 survive, and speaker disappears because the
    // new word lacks it.
    reg_.SetClientGrants(1, 5, MemberGrant::presenter | MemberGrant::music_mode | 0x1);
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a),
              MemberGrant::presenter | 0x1 | MemberGrant::raised_hand | MemberGrant::reaction_2);
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t"))[0].grants,
              MemberGrant::presenter | 0x1);                         // no runtime bits
    EXPECT_FALSE(reg_.IsClientSpeaker(ConferenceKey::Tag("t"), a));  // speaker follows the new word

    // These setters change one bit each and leave the rest: starting from presenter and 0x1,
    // moderator and readonly are added and presenter is removed, in the member entry and the
    // connected one.
    reg_.SetClientModerator(1, 5, true);
    reg_.SetClientReadOnly(1, 5, true);
    reg_.SetClientPresenter(1, 5, false);
    const uint32_t expected = 0x1 | MemberGrant::moderator | MemberGrant::readonly;
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a),
              expected | MemberGrant::raised_hand | MemberGrant::reaction_2);
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t"))[0].grants, expected);
    EXPECT_FALSE(reg_.IsAnyPresenterConnected(ConferenceKey::Tag("t")));

    // A member without a session and a session without a member entry both change.
    reg_.AddMember(ConferenceKey::Tag("t"), 8, 0, 0, false);
    reg_.SetClientPresenter(1, 8, true);
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t"))[1].grants, MemberGrant::presenter);
    // Removing the member leaves the session connected, so the next call has only the connected
    // entry to change.
    reg_.DeleteMember(1, 5);
    reg_.SetClientPresenter(1, 5, true);
    EXPECT_TRUE(reg_.IsClientPresenter(ConferenceKey::Tag("t"), a));
    EXPECT_TRUE(reg_.IsAnyPresenterConnected(ConferenceKey::Tag("t")));
}

// A member save replaces the list as given (a temporary entry a guest's join made goes with the
// old list), one entry per user; with the connected entries' words when asked, which keep their
// runtime and derived bits. A single member is put in place of the entry the user has.
TEST_F(ConferenceTest, MemberListsAreReplacedAsGiven) {
    Add("t", 1);
    reg_.AddMember(ConferenceKey::Tag("t"), 5, MemberGrant::speaker, 1, false);
    const Session guest = NewSession(), a = NewSession();
    ASSERT_TRUE(Join("t", 9, guest));  // no member: a temporary entry
    ASSERT_TRUE(Join("t", 6, a, MemberGrant::speaker));
    reg_.SetClientRaisedHand(ConferenceKey::Tag("t"), a, true);

    const auto member = [](int64_t id, uint32_t grants, uint32_t order) {
        ConferenceContainer::Client m;
        m.id = id, m.grants = grants, m.order = order, m.temp = true;  // temp is not taken
        return m;
    };
    // Flattens the list into tuples so that one comparison covers the content, the sequence and
    // the temp flag.
    const auto listed = [&] {
        std::vector<std::tuple<int64_t, uint32_t, uint32_t, bool>> out;
        for (const auto& m : reg_.GetMembers(ConferenceKey::Tag("t")))
            out.emplace_back(m.id, m.grants, m.order, m.temp);
        return out;
    };
    // User 6 is listed twice and the first entry wins: presenter with order 0 stays, moderator
    // with order 2 is ignored. Users 5 and 9 aren't listed and drop out, and temp comes back false
    // although the input set it.
    reg_.SetMembers(1, {member(6, MemberGrant::presenter, 0), member(7, 0, 1),
                        member(6, MemberGrant::moderator, 2)});
    EXPECT_EQ(listed(),
              (decltype(listed()){{6, MemberGrant::presenter, 0, false}, {7, 0, 1, false}}));
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a),
              MemberGrant::speaker | MemberGrant::raised_hand)
        << "connected entries keep their word unless asked";

    // The last argument passes the new words on to the connected entries. Speaker gives way to
    // presenter, the raised hand stays, and music mode is filtered out of both lists because it is
    // a runtime bit.
    reg_.SetMembers(1, {member(6, MemberGrant::presenter | MemberGrant::music_mode, 0)}, true);
    EXPECT_EQ(listed(), (decltype(listed()){{6, MemberGrant::presenter, 0, false}}));
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), a),
              MemberGrant::presenter | MemberGrant::raised_hand);
    EXPECT_EQ(reg_.GetClientGrants(ConferenceKey::Tag("t"), guest), 0u)
        << "an unlisted session keeps its word";

    reg_.SetMembers(2, {member(6, 0, 0)});  // no such conference: nothing changes
    // This join creates a temporary entry for user 8, which SetMember then turns into a stored one
    // with the given grants and order.
    ASSERT_TRUE(Join("t", 8, NewSession()));
    reg_.SetMember(1, 8, MemberGrant::ordinary, 4);
    // Replacing an existing entry puts the new one at the end, so user 6 is listed after user 8
    // from here on.
    reg_.SetMember(1, 6, 0, 5);
    EXPECT_EQ(listed(),
              (decltype(listed()){{8, MemberGrant::ordinary, 4, false}, {6, 0, 5, false}}));
}

// Joins check the member list while it is saved again and again: each sees it whole, as it was
// or as it is, never emptied or half rebuilt.
TEST_F(ConferenceTest, AReaderNeverSeesAListHalfReplaced) {
    Add("t", 1);
    // Ids run from 100 to 399. The reader looks for the last one, which a list rebuilt from front
    // to back would gain latest, and it also compares the size to notice an emptied or partial
    // list.
    std::vector<ConferenceContainer::Client> list(300);
    for (size_t i = 0; i < list.size(); ++i) list[i].id = static_cast<int64_t>(100 + i);
    reg_.SetMembers(1, list);
    std::atomic<bool> saving{true};
    // The reader only counts what it sees; the verdict is given on the main thread after the join.
    std::atomic<int> partial{0};
    std::thread reader([&] {
        while (saving.load()) {
            if (!reg_.IsConferenceMember(ConferenceKey::Tag("t"), list.back().id)) ++partial;
            if (reg_.GetMembers(ConferenceKey::Tag("t")).size() != list.size()) ++partial;
        }
    });
    // Alternates between saves with and without updating the connected entries, so that both paths
    // run against the reader.
    for (int save = 0; save < 2000; ++save) reg_.SetMembers(1, list, save % 2 == 0);
    // Must come before join, because the reader loops until this flag falls.
    saving = false;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
}

// One grants change for several targets: every target changes, in its member entry and its
// connected entries, and a reader sees all of them changed or none, never a mix.
TEST_F(ConferenceTest, GrantsForSeveralTargetsChangeInOneStep) {
    Add("t", 1);
    const std::vector<int64_t> targets = {5, 6, 7};
    // User 9 is connected and a member but not a target, and serves as the control that has to
    // stay at 0.
    for (const int64_t user : {5, 6, 7, 9}) {
        reg_.AddMember(ConferenceKey::Tag("t"), user, 0, 0, false);
        ASSERT_TRUE(Join("t", user, NewSession()));
    }
    reg_.SetClientGrants(1, targets, MemberGrant::moderator);
    for (const auto& e : reg_.GetClients(ConferenceKey::Tag("t"))) {
        EXPECT_EQ(e.grants, e.id == 9 ? 0u : MemberGrant::moderator) << "connected " << e.id;
    }
    for (const auto& m : reg_.GetMembers(ConferenceKey::Tag("t"))) {
        EXPECT_EQ(m.grants, m.id == 9 ? 0u : MemberGrant::moderator) << "member " << m.id;
    }
    reg_.SetClientGrants(2, targets, MemberGrant::presenter);  // no such conference: no change
    EXPECT_EQ(reg_.GetMembers(ConferenceKey::Tag("t"))[0].grants, MemberGrant::moderator);

    std::atomic<bool> changing{true};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (changing.load()) {
            const auto clients = reg_.GetClients(ConferenceKey::Tag("t"));
            for (const auto& e : clients) {
                // User 5 joined first, so front() is a target, and each other target must match it
                // within the same answer. User 9 is left out, as its word differs from the targets
                // half of the time.
                if (e.id != 9 && e.grants != clients.front().grants) ++mixed;
            }
        }
    });
    // Alternates between presenter and 0, so each step changes the word of all three targets and a
    // partly applied change would show as a difference.
    for (int change = 0; change < 4000; ++change) {
        reg_.SetClientGrants(1, targets, change % 2 == 0 ? MemberGrant::presenter : 0u);
    }
    changing = false;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

// A removal tells the sessions it takes out what it is given, inside its step: the shutdown and
// the deletion everybody, a leave the leaver and, when it shuts the conference down, the others.
TEST_F(ConferenceTest, RemovalsTellTheSessionsTheyTakeOut) {
    using Told = ConferenceContainer::Told;
    const Told out = {"{\"left\":{}}", "{\"out\":{}}"};
    const Told kicked = {"{\"kicked\":{}}"};
    // Makes the removal step for the two leave cases. The flag is copied into the returned
    // function because it is a parameter that ends with this call; the messages and the registry
    // outlive the cases and can be captured by reference.
    const auto leave = [&](bool shuts) {
        return [&, shuts](const Session& s) {
            ConferenceContainer::Client left;
            std::vector<ConferenceContainer::Client> rest;
            bool shutdown = false;
            reg_.LeaveClient(
                ConferenceKey::Tag("t"), s, [shuts](const auto&, const auto&) { return shuts; },
                left, rest, shutdown, kicked, out);
        };
    };
    struct Case {
        const char* name;
        std::function<void(const Session&)> remove;  // of the first session
        // What each session should have been sent: the one that is removed or leaves, and the one
        // that merely shares the conference.
        Told first, others;
    };
    // The leaver gets its own message, never the one for the others. In the last case the
    // conference goes on, so the second session is sent nothing.
    const Case kCases[] = {
        {"shutdown", [&](const Session&) { reg_.DeleteClients(ConferenceKey::Tag("t"), out); }, out,
         out},
        {"deletion", [&](const Session&) { reg_.DeleteConference(ConferenceKey::Tag("t"), out); },
         out, out},
        {"leave that shuts down", leave(true), kicked, out},
        {"leave", leave(false), kicked, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Add("t", 1);
        auto first = std::make_shared<mvtest::RecordingSession>();
        auto second = std::make_shared<mvtest::RecordingSession>();
        ASSERT_TRUE(Join("t", 5, first));
        ASSERT_TRUE(Join("t", 6, second));
        c.remove(first);
        EXPECT_EQ(first->Written(), c.first);
        EXPECT_EQ(second->Written(), c.others);
        // After the plain leave the second session is still connected, so the conference is
        // removed before the next case adds it again.
        reg_.DeleteConference(ConferenceKey::Tag("t"));
    }
    // A leave of a session that is not in tells nobody.
    Add("t", 1);
    auto stranger = std::make_shared<mvtest::RecordingSession>();
    // The predicate would agree to a shutdown, but a session that isn't in the conference gets
    // neither the leaver's message nor the one for the others.
    leave(true)(stranger);
    EXPECT_TRUE(stranger->Written().empty());
}

// Three conditions have to hold together: the conference is temporary, nobody is connected, and
// the id matches the one under the tag. Each refused case breaks exactly one of them. The id
// matters because a tag can be taken over by another conference, which a request meant for the
// earlier one must not delete.
TEST_F(ConferenceTest, OnlyAnEmptyTemporaryConferenceIsRemovedByItsId) {
    struct Case {
        const char* name;
        bool temp;
        bool joined;
        int64_t askedId;
        bool removed;
    };
    for (const Case& c : {Case{"empty temporary", true, false, 7, true},
                          Case{"somebody in it", true, true, 7, false},
                          Case{"another id under the tag", true, false, 8, false},
                          Case{"stored", false, false, 7, false}}) {
        SCOPED_TRACE(c.name);
        ConferenceContainer reg;
        reg.AddConference("t", 7, "", "", kPlain, 1, 0, c.temp);
        const Session s = NewSession();
        if (c.joined)
            ASSERT_TRUE(reg.TryAddClient(ConferenceKey::Tag("t"), 5, s, 0, 0, false, false, false));
        EXPECT_EQ(reg.DeleteEmptyTemporaryConference("t", c.askedId), c.removed);
        EXPECT_EQ(reg.GetConferenceId(ConferenceKey::Tag("t")), c.removed ? -1 : 7);
        // A refused removal must leave the connected session in place as well as the record.
        EXPECT_EQ(reg.GetClients(ConferenceKey::Tag("t")).size(), c.joined ? 1u : 0u);
    }
    EXPECT_FALSE(reg_.DeleteEmptyTemporaryConference("none", 1));
}

}  // namespace
}  // namespace Processor
