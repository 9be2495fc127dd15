/*
 * Drives the conference area with member actions and an invitation, then checks both what the
 * recording sessions were sent and what the registry holds. The fixture stores users, a conference
 * and a membership in SQLite and in the registries, logs the sessions on and joins two of them.
 * Reading a session's frames also empties its record, so the tests drain the sessions before a
 * step to see that step's frames alone. One test makes the database refuse writes, the other tries
 * values at and beyond their bounds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdSendConnectToConference.h"
#include "support/ConferenceAreaFixture.h"
#include "support/DbTestUtil.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::FrameNames;
using mvtest::One;
using mvtest::RecordingSession;
using mvtest::Sql;
using nlohmann::json;
using Action = Proto::MEMBER_ACTION::Action;
using SessionPtr = std::shared_ptr<RecordingSession>;

constexpr int64_t kAlice = 1001, kBob = 1002, kDave = 1004;
// Compared as whole text, so key order and spacing count as well as the values.
const std::string kRefusal = R"({"member_action":{"id":[],"result":2}})";

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the handlers wrote, without the lists the list worker sends at its own time.
std::vector<std::string> Handled(const SessionPtr& s) {
    std::vector<std::string> out;
    for (const std::string& m : s->Take()) {
        // The list worker may send its frame before or after this read, so counting it would make
        // exact comparisons depend on timing.
        if (mvtest::FrameName(m) != "conferences_list") out.push_back(m);
    }
    return out;
}

bool Has(const std::vector<std::string>& frames, const std::string& name) {
    for (const std::string& n : FrameNames(frames)) {
        if (n == name) return true;
    }
    return false;
}

// Alice founds "room", Bob is a member; both are in it. Dave is logged on, no member. The
// conference area alone, over real registries and SQLite files.
class ConferenceActions : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        Sql(Main(),
            "insert into clients (id, name, login, password, number, grants, type) values "
            "(1001, 'Alice', 'alice', 'x', 1, 1, 1), (1002, 'Bob', 'bob', 'x', 2, 0, 1), "
            "(1004, 'Dave', 'dave', 'x', 4, 0, 1)");
        // The registry gets the same numbers as the rows above: id minus 1000 gives 1, 2 and 4.
        for (const int64_t id : {kAlice, kBob, kDave}) {
            const std::string login = id == kAlice ? "alice" : id == kBob ? "bob" : "dave";
            users_.AddUser(id, Proto::MemberType::User, static_cast<int>(id - 1000), login, "",
                           login, {}, 0, 0);
        }
        std::string refusal;
        conference_ = area_->SaveConference(0, "Room", "room", "", kAlice, 0, 0, "", refusal);
        // A fatal failure here keeps the test body from running, so the tests can rely on a valid
        // conference id.
        ASSERT_GT(conference_, 0) << refusal;
        // Bob's membership goes in twice, as a row here and into the registry below, because both
        // are written directly and neither call updates the other store.
        Sql(Main(),
            "insert into conference_clients (conference_id, client_id, rank, grants) "
            "values (" +
                std::to_string(conference_) + ", 1002, 1, 0)");
        conferences_.AddMember(conference_, kBob, 0, 1, false);
        alice_ = LogOn(kAlice);
        bob_ = LogOn(kBob);
        dave_ = LogOn(kDave);
        for (const SessionPtr& s : {alice_, bob_}) {
            area_->ConnectToConference(s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(
                                              "room", false, true, true, false, ""));
            // Drops the frames of logon and joining. Dave is not drained, so his logon frames may
            // still be there when a test reads him.
            s->Take();
        }
    }

    SessionPtr LogOn(int64_t id) { return mvtest::LogOnStored(clients_, users_, id); }

    // The last argument carries whatever value the action takes: grant bits, an end time in epoch
    // seconds, a gain, a reaction or a mode.
    void Act(const SessionPtr& s, std::vector<int64_t> ids, Action action, uint32_t grants) {
        area_->MemberAction(s, Proto::MEMBER_ACTION::Command(ids, action, grants));
    }

    int64_t conference_ = 0;
    SessionPtr alice_, bob_, dave_;
};

// A write the database refuses leaves the registry as it was and tells nobody but the actor.
TEST_F(ConferenceActions, RefusedDatabaseWritesChangeNothingElse) {
    // Four triggers make inserts and updates on both tables fail. They can be set up only now,
    // since the fixture itself has to insert Bob's row into conference_clients.
    for (const char* table : {"conference_clients", "conference_runtime_limits"}) {
        for (const char* write : {"insert", "update"}) {
            Sql(Main(), std::string("create trigger no_") + write + "_" + table + " before " +
                            write + " on " + table + " begin select raise(abort, 'refused'); end");
        }
    }
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    // Bob starts with grants 0, so bit 0x4000 would be a visible change. The time limit names no
    // member and lies 600 seconds ahead.
    const Case kCases[] = {
        {"grant change", [&] { Act(alice_, {kBob}, Action::SetGrants, 0x4000); }},
        {"time limit",
         [&] { Act(alice_, {}, Action::TimeLimit, static_cast<uint32_t>(Now() + 600)); }},
    };
    alice_->Take();
    bob_->Take();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_EQ(Handled(alice_), std::vector<std::string>{kRefusal});
        EXPECT_TRUE(Handled(bob_).empty());
    }
    // Grants are readable per connected session and per member record; the refused change must
    // show in neither.
    EXPECT_EQ(conferences_.GetClientGrants(Processor::ConferenceKey::Tag("room"), bob_) & 0x4000u,
              0u);
    for (const auto& m : conferences_.GetMembers(Processor::ConferenceKey::Tag("room"))) {
        if (m.id == kBob) {
            EXPECT_EQ(m.grants & 0x4000u, 0u);
        }
    }

    // Dave has no row in conference_clients and the triggers block a new one, so he must get
    // neither the invitation nor a membership in the registry.
    area_->SendConnectToConference(
        alice_, Proto::SEND_CONNECT_TO_CONFERENCE::Command(
                    "room", kDave, Proto::SEND_CONNECT_TO_CONFERENCE::kAllConnections, 0));
    EXPECT_FALSE(Has(dave_->Take(), "send_connect_to_conference"));
    EXPECT_FALSE(conferences_.IsConferenceMember(Processor::ConferenceKey::Tag("room"), kDave));
}

TEST_F(ConferenceActions, ValueBoundsOfActions) {
    // A second session of the same user, joined like the first, so that a notice to Bob can be
    // checked on both.
    auto bob2 = LogOn(kBob);
    area_->ConnectToConference(
        bob2, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command("room", false, true, true, false, ""));
    bob_->Take();
    bob2->Take();
    alice_->Take();
    struct Case {
        const char* name;
        SessionPtr* sender;
        std::vector<int64_t> ids;
        Action action;
        uint32_t grants;
        bool refused;
    };
    // The gain cases put the lower bound at 25 and refuse 201; 100 is refused merely for having no
    // target. Reaction 261 is 0x105, whose low byte 5 is accepted, while 6 is refused.
    const Case kCases[] = {
        {"gain below the range", &alice_, {kBob}, Action::MicrophoneGain, 24, true},
        {"gain above the range", &alice_, {kBob}, Action::MicrophoneGain, 201, true},
        {"gain without a target", &alice_, {}, Action::MicrophoneGain, 100, true},
        {"gain at the lower bound", &alice_, {kBob}, Action::MicrophoneGain, 25, false},
        {"reaction by its low byte", &bob_, {}, Action::Reaction, 261, false},
        {"reaction 6", &bob_, {}, Action::Reaction, 6, true},
        {"music mode 2", &bob_, {}, Action::MusicMode, 2, true},
        {"move without a target", &alice_, {}, Action::MoveToTop, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Act(*c.sender, c.ids, c.action, c.grants);
        const std::vector<std::string> toSender = Handled(*c.sender);
        // An accepted action may send its actor other frames or none, so the test asks just
        // whether the first one is the refusal.
        EXPECT_EQ(!toSender.empty() && toSender.front() == kRefusal, c.refused);
        // Empties the sessions after each case, so that a notice from one action is not read as
        // the answer to the next.
        bob_->Take();
        bob2->Take();
        alice_->Take();
    }
    // Both of Bob's sessions in the conference get the gain.
    Act(alice_, {kBob}, Action::MicrophoneGain, 150);
    for (const SessionPtr& s : {bob_, bob2}) {
        // The gain travels in the notice's grants field, 18 is the action's number in the frame,
        // and actor_id names Alice, who acted, not Bob, whose gain changes.
        const json notice = mvtest::LastFrame(*s, "member_action");
        EXPECT_EQ(notice["action"], 18);
        EXPECT_EQ(notice["grants"], 150);
        EXPECT_EQ(notice["actor_id"], kAlice);
    }
}

}  // namespace
