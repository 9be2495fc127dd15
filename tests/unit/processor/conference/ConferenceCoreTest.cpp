// Joins, leaves, client edits, temporary conferences and conference lists: the conference area
// over real registries and real SQLite files (ConferenceAreaFixture), without a running core.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdCreateTempConference.h"
#include "proto/CmdSendConnectToConference.h"
#include "support/ConferenceAreaFixture.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::LastFrame;
using mvtest::One;
using mvtest::RecordingSession;
using mvtest::Sql;
using nlohmann::json;
using Update = Proto::CONFERENCE_UPDATE_REQUEST::Command;
using UpdateAction = Proto::CONFERENCE_UPDATE_REQUEST::Action;
using SessionPtr = std::shared_ptr<RecordingSession>;

// Longest wait for a list that the area's worker sends in its own time. When it runs out, the
// expectation around WaitFor fails, so the test does not hang.
constexpr auto kWait = std::chrono::seconds(10);
// Some SQL below repeats these ids as literals, such as client_id = 1003 for Carol and the
// expected row that starts with 1002 for Bob, so a changed id has to be changed there too.
constexpr int64_t kAlice = 1001, kBob = 1002, kCarol = 1003;

bool HasFrame(const std::vector<std::string>& written, const std::string& name) {
    for (const std::string& m : written) {
        if (mvtest::FrameName(m) == name) return true;
    }
    return false;
}

// The conference area alone, over real registries and SQLite files.
class ConferenceCore : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        mvtest::AddAliceBobAndCarol(Main(), users_);
    }

    SessionPtr LogOn(int64_t id) { return mvtest::LogOnStored(clients_, users_, id); }

    // Id 0 asks for a new conference. A refusal comes back as an id that is not positive together
    // with a text, which the failed expectation prints; the test then carries on with that id. The
    // stored name is "Name " plus the tag, and OwnershipIsReadFromTheStoredRow compares against
    // exactly that.
    int64_t Create(int64_t founder, const std::string& tag, int grants = 0) {
        std::string refusal;
        const long id =
            area_->SaveConference(0, "Name " + tag, tag, "", founder, 0, grants, "", refusal);
        EXPECT_GT(id, 0) << refusal;
        return id;
    }

    // Puts a member in place without going through UpdateConference, so the file and the registry
    // each have to be told. The default grants 0x2000 reach the row as decimal 8192.
    void AddMember(int64_t conference, int64_t user, uint32_t grants = 0x2000) {
        Sql(Main(),
            "insert into conference_clients (conference_id, client_id, rank, grants) "
            "values (" +
                std::to_string(conference) + ", " + std::to_string(user) + ", 1, " +
                std::to_string(grants) + ")");
        // The insert above goes straight to the file, past the registry. Grants and rank 1 have to
        // match the stored row, or the two would disagree about the member.
        conferences_.AddMember(conference, user, grants, 1, false);
        area_->RefreshConferenceLists();  // as every path that stores members tells the lists
    }

    // The answer is read as soon as the call returns, so this relies on the join writing its
    // response before it returns. Result 1 is success, 2 an unknown tag and 3 a user who is not
    // admitted.
    json Join(const SessionPtr& s, const std::string& tag, bool connectMembers = false) {
        area_->ConnectToConference(s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(
                                          tag, connectMembers, true, true, false, ""));
        return LastFrame(*s, "connect_to_conference_response");
    }

    json UpdateAnswer(const SessionPtr& s, const Update& u) {
        area_->UpdateConference(s, u);
        return LastFrame(*s, "conference_update_response");
    }

    // The user's whole list as the server sends it on request: from the list worker, the
    // first list written after the request that holds every stored conference (the worker may
    // send changes of a few conferences too).
    json ListOf(const SessionPtr& s) {
        // Deleted conferences are left out of the count. It is taken before the request, so a
        // conference created while the wait runs would make the expected size wrong.
        const size_t stored =
            std::stoul(One(Main(), "select count(*) from conferences where deleted is null"));
        // Frames up to this index were written before the request. Without the mark, an older full
        // list could be taken for the answer.
        const size_t before = s->Written().size();
        area_->ConferencesList(s);
        json list;
        EXPECT_TRUE(s->WaitFor(
            [&](const std::vector<std::string>& written) {
                // Each check scans again from the mark. With two stored conferences, a frame that
                // carries one changed conference is passed over and the scan goes on to a frame
                // with two.
                for (size_t i = before; i < written.size(); ++i) {
                    if (mvtest::FrameName(written[i]) != "conferences_list") continue;
                    list = json::parse(written[i])["conferences_list"];
                    if (list.size() == stored) return true;
                }
                return false;
            },
            kWait));
        return list;
    }

    std::string History() const { return history_; }
};

// Restarts the core: what its start does with the conference ids an earlier run left.
class ConferenceCoreRestart : public mvtest::CoreFixture {
protected:
    ConferenceCoreRestart() : CoreFixture({.start = true}) {}

    void SetUp() override {
        CoreFixture::SetUp();
        mvtest::AddAliceBobAndCarol(Main(), Processor::ProcessorPeer::Users(*core_));
    }

    // Both registries are fetched from core_ at each call, because the test replaces the core;
    // references kept from before a restart would point into a destroyed object.
    SessionPtr LogOn(int64_t id) {
        return mvtest::LogOnStored(Processor::ProcessorPeer::Clients(*core_),
                                   Processor::ProcessorPeer::Users(*core_), id);
    }

    int64_t Create(int64_t founder, const std::string& tag) {
        std::string refusal;
        const long id =
            core_->SaveConference(0, "Name " + tag, tag, "", founder, 0, 0, "", refusal);
        EXPECT_GT(id, 0) << refusal;
        return id;
    }

    json Join(const SessionPtr& s, const std::string& tag) {
        core_->ConnectToConference(
            s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(tag, false, true, true, false, ""));
        return LastFrame(*s, "connect_to_conference_response");
    }
};

// Alice founds the conference and Bob is its one listed member, so Carol is an outsider. The test
// follows the frames of both joins, then lets Alice leave and checks that Bob is put out too and
// that the statistics rows of both are closed.
TEST_F(ConferenceCore, JoinAnnouncesMembersAndTheLastManagerEndsTheConference) {
    const int64_t id = Create(kAlice, "weekly");
    AddMember(id, kBob);
    auto alice = LogOn(kAlice), bob = LogOn(kBob), carol = LogOn(kCarol);

    const json a = Join(alice, "weekly");
    EXPECT_EQ(a["result"], 1);
    EXPECT_EQ(a["id"], id);
    EXPECT_EQ(a["founder_id"], kAlice);
    const json present = LastFrame(*alice, "change_member_state");
    // Bob is logged on but has not joined, so Alice's first member frame holds herself alone.
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0]["id"], kAlice);
    EXPECT_EQ(present[0]["state"], 3);
    // 0xC00 joins the two bits 0x400 and 0x800. The mask lets the founder hold further grants
    // without failing the check.
    EXPECT_EQ(present[0]["grants"].get<uint32_t>() & 0xC00u, 0xC00u)
        << "founder: presenter, speaker";

    // Drops the frames of Alice's own join, so that the member frame read next must come from
    // Bob's.
    alice->Take();
    EXPECT_EQ(Join(bob, "weekly")["result"], 1);
    const json seen = LastFrame(*alice, "change_member_state");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["id"], kBob);
    EXPECT_EQ(seen[0]["state"], 3);

    EXPECT_EQ(Join(carol, "weekly")["result"], 3) << "not on the member list";
    EXPECT_EQ(Join(carol, "nowhere")["result"], 2);

    bob->Take();
    area_->DisconnectFromConference(alice);
    // The list refresh that the conference's creation requested runs on the area's own worker
    // and may reach Bob at any point; what is checked is the order of the two frames the
    // disconnect sends.
    std::vector<std::string> toBob = mvtest::FrameNames(bob->Take());
    std::erase(toBob, "conferences_list");
    ASSERT_GE(toBob.size(), 2u);
    EXPECT_EQ(toBob[0], "change_member_state");
    EXPECT_EQ(toBob[1], "disconnect_from_conference");
    EXPECT_TRUE(conferences_.GetClients(Processor::ConferenceKey::Tag("weekly")).empty());
    EXPECT_EQ(One(History(), "select count(*) from call_stats where time_end is null"), "0");
    // Two rows, one each for Alice and Bob, show that the zero open rows above do not come from an
    // empty table. Carol's refused joins added none.
    EXPECT_EQ(One(History(), "select count(*) from call_stats"), "2");
    EXPECT_EQ(One(dir_.File("stats.db"),
                  "select count(*) from conference_attendance where left_at is null"),
              "0");
    EXPECT_EQ(One(dir_.File("stats.db"), "select count(*) from conference_attendance"), "2");
}

// A conference without listed members admits anyone. If Bob's join put him on the member list, the
// conference would turn into a closed one and Carol would get 3, as she does in the test above.
TEST_F(ConferenceCore, AnOpenConferenceStaysOpenAfterItsFirstGuest) {
    Create(kAlice, "open");
    auto bob = LogOn(kBob), carol = LogOn(kCarol);
    EXPECT_EQ(Join(bob, "open")["result"], 1);
    EXPECT_EQ(Join(carol, "open")["result"], 1);
}

TEST_F(ConferenceCore, InvitationsAtJoinComeOnlyFromManagers) {
    const int64_t id = Create(kAlice, "team");
    AddMember(id, kBob);
    AddMember(id, kCarol);
    auto alice = LogOn(kAlice), bob = LogOn(kBob), carol = LogOn(kCarol);
    // Carol joins first for two reasons: her own request to connect the members must have no
    // effect, and she has to be present already when Alice's request sends the invitations.
    Join(carol, "team", /*connectMembers=*/true);
    EXPECT_FALSE(HasFrame(bob->Written(), "schedule_connect")) << "an ordinary member invited";
    Join(alice, "team", /*connectMembers=*/true);
    const json invitation = LastFrame(*bob, "schedule_connect");
    EXPECT_EQ(invitation["tag"], "team");
    EXPECT_FALSE(HasFrame(carol->Written(), "schedule_connect"))
        << "present members are not invited";
}

// Eight threads create conferences with different tags through one area. Ids must be unique among
// the returned values as well as in the file, so an id handed out twice shows up in either check.
TEST_F(ConferenceCore, ConcurrentCreatesGetDistinctStoredIds) {
    constexpr int kThreads = 8;
    std::vector<long> ids(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value, since the loop goes on changing it while the threads
        // run. The vector already has its full size, so each thread writes its own element and no
        // lock is needed.
        threads.emplace_back([&, i] {
            std::string refusal;
            ids[i] = area_->SaveConference(0, "n", "tag" + std::to_string(i), "", kAlice, 0, 0, "",
                                           refusal);
        });
    }
    for (auto& t : threads) t.join();
    const std::set<long> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    // SaveConference returns 0 when it refuses, so a zero in the set would mean that a create
    // failed.
    EXPECT_EQ(distinct.count(0), 0u);
    EXPECT_EQ(One(Main(), "select count(distinct id) from conferences"), std::to_string(kThreads));
}

TEST_F(ConferenceCore, ACreateNeverWritesIntoAnotherConference) {
    auto alice = LogOn(kAlice);
    Proto::Conference first(0, "first", "First", "", "", kAlice, {}, 0, 0, {Proto::Member(kBob)},
                            false, false, false);
    const json made = UpdateAnswer(alice, Update(UpdateAction::Create, first));
    ASSERT_EQ(made["result"], 1);
    const int64_t firstId = made["id"];

    Proto::Conference second = first;
    // If the create honoured this id, Carol would end up in the first conference's member list and
    // the schedule time below would give it a scheduler row. The queries that follow look for
    // both.
    second.id = firstId;  // an id in a create names nothing
    second.tag = "second";
    second.members = {Proto::Member(kCarol)};
    second.schedule_time = 4102444800;
    const json other = UpdateAnswer(alice, Update(UpdateAction::Create, second));
    ASSERT_EQ(other["result"], 1);
    EXPECT_NE(other["id"], firstId);
    const std::string where = " where conference_id = " + std::to_string(firstId);
    EXPECT_EQ(One(Main(), "select group_concat(client_id) from conference_clients" + where),
              std::to_string(kBob));
    EXPECT_EQ(One(Main(), "select count(*) from conference_scheduler" + where), "0");
    // The same record again: its tag now belongs to the conference made a moment ago, so the
    // answer is 3 and not a further conference.
    EXPECT_EQ(UpdateAnswer(alice, Update(UpdateAction::Create, second))["result"], 3)
        << "a held tag";
}

TEST_F(ConferenceCore, OutsidersSeeNoMembersAndOnlyTheTagsTheyMayJoin) {
    const int64_t closed = Create(kAlice, "closed");
    AddMember(closed, kBob);
    Create(kAlice, "open");
    auto bob = LogOn(kBob), carol = LogOn(kCarol), alice = LogOn(kAlice);

    // An id that is not in the list gives a null json. Calling value() on that throws, so a
    // missing conference fails the test and does not pass as one with default fields.
    const auto byId = [](const json& list, int64_t id) {
        for (const json& c : list) {
            if (c["id"] == id) return c;
        }
        return json();
    };
    const json outsider = ListOf(carol);
    ASSERT_EQ(outsider.size(), 2u);
    // Carol gets an entry for every stored conference, yet each is marked deleted and has no
    // members, the open one included. The tag is what differs: the closed conference's entry lacks
    // it.
    for (const json& c : outsider) {
        EXPECT_EQ(c.value("deleted", 0), 1);
        EXPECT_TRUE(c["members"].empty());
    }
    EXPECT_FALSE(byId(outsider, closed).contains("tag"));
    // Searches the whole text of the list, so Bob's login may not turn up in any other field
    // either.
    EXPECT_EQ(outsider.dump().find("bob"), std::string::npos);

    const json member = byId(ListOf(bob), closed);
    EXPECT_EQ(member.value("deleted", 0), 0);
    EXPECT_EQ(member["tag"], "closed");
    ASSERT_EQ(member["members"].size(), 1u);
    EXPECT_EQ(member["members"][0]["login"], "bob");
    EXPECT_EQ(member["members"][0]["state"], 2) << "online";

    // Alice is not on the member list, but as founder she sees the conference as present and may
    // have its members connected.
    const json founder = byId(ListOf(alice), closed);
    EXPECT_EQ(founder.value("connect_members", 0), 1);
    EXPECT_EQ(founder.value("deleted", 0), 0);
}

TEST_F(ConferenceCore, TagLookUpsIgnoreDeletedConferences) {
    // A deleted conference with the same tag, in which Bob has rank 5 and grants 4096. The live
    // one created below gives him rank 2 and 8192, so a look-up that picked the wrong row would
    // return 5 and 0x1000 instead of 2 and 0x2000.
    Sql(Main(),
        "insert into conferences (id, founder_id, name, tag, type, grants, deleted) "
        "values (50, 1001, 'old', 'reused', 0, 0, 1)");
    Sql(Main(),
        "insert into conference_clients (conference_id, client_id, rank, grants) values "
        "(50, 1002, 5, 4096)");
    const int64_t id = Create(kAlice, "reused");
    // Written to the file alone and not to the registry, so the expected grants and rank can come
    // from nowhere but the stored rows.
    Sql(Main(), "insert into conference_clients (conference_id, client_id, rank, grants) values (" +
                    std::to_string(id) + ", 1002, 2, 8192)");
    EXPECT_EQ(area_->GetUsersConferenceGrants(kBob, "reused"), 0x2000u);
    EXPECT_EQ(area_->GetUsersConferenceOrder(kBob, "reused"), 2u);
}

TEST_F(ConferenceCore, AddingOneselfNeedsAnOpenListThatAllowsIt) {
    const int64_t closed = Create(kAlice, "closed");
    AddMember(closed, kBob);
    // Differs from the open conference in its grants alone: neither has members, so the refusal
    // with 4 has to come from 0x400.
    Create(kAlice, "nojoin", 0x400);
    const int64_t open = Create(kAlice, "open");
    auto carol = LogOn(kCarol);
    struct Case {
        const char* tag;
        int result;
    };
    for (const Case& c : {Case{"closed", 4}, Case{"nojoin", 4}, Case{"open", 1}}) {
        SCOPED_TRACE(c.tag);
        // The record carries id 0, so the conference to join is found by its tag.
        Proto::Conference k(0, c.tag, "", "", "", 0, {}, 0, 0, {}, false, false, false);
        EXPECT_EQ(UpdateAnswer(carol, Update(UpdateAction::Join, k))["result"], c.result);
    }
    // The joined ids must equal the open conference's id exactly, which also shows that the two
    // refused attempts stored nothing.
    EXPECT_EQ(One(Main(),
                  "select group_concat(conference_id) from conference_clients where "
                  "client_id = 1003"),
              std::to_string(open));
}

TEST_F(ConferenceCore, TemporaryConferencesNeverTakeAHeldTag) {
    Create(kAlice, "stored");
    auto alice = LogOn(kAlice), bob = LogOn(kBob);
    area_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("adhoc"));
    EXPECT_EQ(LastFrame(*alice, "create_temp_conference")["tag"], "adhoc");
    EXPECT_EQ(Join(alice, "adhoc")["result"], 1);
    for (const char* tag : {"adhoc", "stored", ""}) {
        SCOPED_TRACE(tag);
        // Without this, the answer to the previous tag could be read as the answer to this one.
        bob->Take();
        area_->CreateTempConference(bob, Proto::CREATE_TEMP_CONFERENCE::Command(tag));
        EXPECT_EQ(LastFrame(*bob, "create_temp_conference").value("tag", ""), "");
    }
    // Bob's attempt on the held tag must not have replaced Alice's conference: she is still its
    // founder and still in it.
    EXPECT_EQ(conferences_.GetConferenceFounder(Processor::ConferenceKey::Tag("adhoc")), kAlice);
    EXPECT_EQ(conferences_.GetClients(Processor::ConferenceKey::Tag("adhoc")).size(), 1u)
        << "its participant stays";
    EXPECT_FALSE(conferences_.GetConferenceTemp(Processor::ConferenceKey::Tag("stored")));
}

// Both users log on before the conference exists and neither asks for a list, so the frame has to
// be sent to them unasked. Carol, who has no part in the conference, must get it too.
TEST_F(ConferenceCore, ChangesReachEverySessionsList) {
    auto alice = LogOn(kAlice), carol = LogOn(kCarol);
    const int64_t id = Create(kAlice, "fresh");
    for (const SessionPtr& s : {alice, carol}) {
        EXPECT_TRUE(s->WaitFor(
            [&](const std::vector<std::string>& written) {
                for (const std::string& m : written) {
                    if (m.find("\"conferences_list\"") != std::string::npos &&
                        m.find("\"id\":" + std::to_string(id)) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            },
            kWait));
    }
}

TEST_F(ConferenceCore, OwnershipIsReadFromTheStoredRow) {
    // Bob's conference takes id 1000, the first number of the core's temporary counter.
    Sql(Main(), "update sqlite_sequence set seq = 999 where name = 'conferences'");
    const int64_t bobs = Create(kBob, "board");
    ASSERT_EQ(bobs, 1000);
    AddMember(bobs, kBob);
    auto alice = LogOn(kAlice);
    area_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("lair"));
    const int64_t mine = Join(alice, "lair")["id"].get<int64_t>();
    // However the registry finds an id, only the stored founder edits or deletes by it.
    const auto record = [&](int64_t id, const char* tag) {
        return Proto::Conference(id, tag, "Mine", "", "", kAlice, {}, 0, 0, {Proto::Member(kAlice)},
                                 false, false, false);
    };
    // Alice tries Bob's id with his tag, then the id of her own temporary conference, once under
    // Bob's tag and once under its own. The records name her as founder, which must not count.
    const Update cases[] = {
        Update(UpdateAction::Edit, record(bobs, "board")),
        Update(UpdateAction::Delete, record(bobs, "board")),
        Update(UpdateAction::Edit, record(mine, "board")),
        Update(UpdateAction::Delete, record(mine, "lair")),
    };
    for (const Update& u : cases) {
        // A missing result reads as -1 and so counts as a refusal; what matters is that no answer
        // reports success.
        EXPECT_NE(UpdateAnswer(alice, u).value("result", -1), 1);
    }
    // The row must still show Bob's id, the name from Create and no deletion. An accepted edit
    // would have changed the name to "Mine".
    EXPECT_EQ(One(Main(),
                  "select founder_id, name, coalesce(deleted, 0) from conferences "
                  "where id = " +
                      std::to_string(bobs),
                  3),
              "1002|Name board|0");
    EXPECT_EQ(One(Main(), "select count(*) from conference_clients where conference_id = " +
                              std::to_string(bobs)),
              "1");
    EXPECT_TRUE(conferences_.GetConferenceTemp(Processor::ConferenceKey::Tag("lair")))
        << "her own room stays";
}

TEST_F(ConferenceCore, ATemporaryConferenceAdmitsItsFounderAndInviteesOnly) {
    auto alice = LogOn(kAlice), bob = LogOn(kBob), carol = LogOn(kCarol);
    area_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("adhoc"));
    EXPECT_EQ(Join(carol, "adhoc")["result"], 3) << "nobody before its founder";
    EXPECT_EQ(Join(alice, "adhoc")["result"], 1);
    EXPECT_EQ(Join(carol, "adhoc")["result"], 3);
    // The invitation names Bob alone. Carol is tried before and after it, so her last refusal
    // shows that it did not open the conference to others.
    area_->SendConnectToConference(
        alice, Proto::SEND_CONNECT_TO_CONFERENCE::Command("adhoc", kBob, 4294967295u, 0));
    EXPECT_EQ(Join(bob, "adhoc")["result"], 1);
    EXPECT_EQ(Join(carol, "adhoc")["result"], 3);
}

// Three starts of the core on the same files, each after the files were changed while no core was
// running: leftover rows under a temporary id, a sequence just below the temporary range, and a
// sequence inside it.
TEST_F(ConferenceCoreRestart, StoredAndTemporaryConferenceIdsNeverMeet) {
    using Processor::kFirstTemporaryConferenceId;
    // An id well inside the temporary range. It serves as the leftover of an earlier run and later
    // as the sequence value that lies within the range.
    const std::string temp = std::to_string(kFirstTemporaryConferenceId + 1000);
    const int64_t stored = Create(kAlice, "stored");
    auto alice = LogOn(kAlice);
    core_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("adhoc"));
    const json joined = Join(alice, "adhoc");
    ASSERT_EQ(joined["result"], 1);
    EXPECT_GE(joined["id"].get<int64_t>(), kFirstTemporaryConferenceId);
    EXPECT_LT(stored, kFirstTemporaryConferenceId);

    // What an earlier run's temporary conference left under its id is gone after a restart;
    // rows of stored conferences stay.
    core_.reset();
    // Both ids get the same rows in both tables, so whatever the next start removes, it removes
    // because of the id's range and not because of the row's content.
    for (const std::string& id : {temp, std::to_string(stored)}) {
        Sql(Main(),
            "insert into conference_runtime_limits (conference_id, started_at, ends_at, "
            "updated_by, updated_at) values (" +
                id + ", 1, 2, 1001, 1)");
        Sql(Main(),
            "insert into conference_clients (conference_id, client_id, rank, grants) "
            "values (" +
                id + ", 1002, 1, 0)");
    }
    core_ = Start();
    EXPECT_EQ(One(Main(), "select group_concat(conference_id) from conference_runtime_limits"),
              std::to_string(stored));
    // The stored conference was created without members, so the row inserted above is the one
    // expected to remain.
    EXPECT_EQ(One(Main(), "select group_concat(conference_id) from conference_clients"),
              std::to_string(stored));

    // A sequence one short of the temporary range: the next stored id would lie in it, so the
    // create is refused and nothing is stored.
    core_.reset();
    Sql(Main(),
        "update sqlite_sequence set seq = " + std::to_string(kFirstTemporaryConferenceId - 1) +
            " where name = 'conferences'");
    core_ = Start();
    std::string refusal;
    // The refused create returns 0, and the tag query below confirms that no row was left behind.
    EXPECT_EQ(core_->SaveConference(0, "Late", "late", "", kAlice, 0, 0, "", refusal), 0);
    EXPECT_EQ(refusal, "Conference could not be stored");
    EXPECT_EQ(One(Main(), "select count(*) from conferences where tag = 'late'"), "0");
    // The earlier session was logged on to a core that no longer exists, so each restart needs a
    // new logon.
    alice = LogOn(kAlice);
    core_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("still"));
    EXPECT_EQ(LastFrame(*alice, "create_temp_conference")["tag"], "still");

    // Stored ids inside the range (a database from elsewhere): temporary conferences are off.
    core_.reset();
    // One step further than before: the sequence is now past the start of the range by 1000, where
    // at the previous start it stood one below and temporary conferences still worked.
    Sql(Main(), "update sqlite_sequence set seq = " + temp + " where name = 'conferences'");
    core_ = Start();
    alice = LogOn(kAlice);
    core_->CreateTempConference(alice, Proto::CREATE_TEMP_CONFERENCE::Command("refused"));
    // The default is a question mark, so an answer without a tag field fails here; the refusal has
    // to carry the field itself.
    EXPECT_EQ(LastFrame(*alice, "create_temp_conference").value("tag", "?"), "");
    // An unknown tag gives -1, so the refused conference was not left in the registry either.
    EXPECT_EQ(Processor::ProcessorPeer::Conferences(*core_).GetConferenceId(
                  Processor::ConferenceKey::Tag("refused")),
              -1);
}

}  // namespace
