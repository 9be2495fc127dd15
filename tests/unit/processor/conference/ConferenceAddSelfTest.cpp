// Adding oneself to a stored conference's member list, in the conference area over real
// registries and real SQLite files (ConferenceAreaFixture): the members learn of it from the one
// conference, with who takes part now; nobody's whole list is sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "support/ConferenceAreaFixture.h"
#include "support/DbTestUtil.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::LastFrame;
using mvtest::RecordingSession;
using mvtest::Sql;
using nlohmann::json;
using Update = Proto::CONFERENCE_UPDATE_REQUEST::Command;
using UpdateAction = Proto::CONFERENCE_UPDATE_REQUEST::Action;
using SessionPtr = std::shared_ptr<RecordingSession>;

constexpr int64_t kAlice = 1001, kBob = 1002, kCarol = 1003, kDan = 1004;

class ConferenceAddSelf : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        Sql(Main(),
            "insert into clients (id, name, login, password, number, grants, type) values "
            "(1001, 'Alice', 'alice', 'x', 1, 1, 1), (1002, 'Bob', 'bob', 'x', 2, 0, 1), "
            "(1003, 'Carol', 'carol', 'x', 3, 0, 1), (1004, 'Dan', 'dan', 'x', 4, 0, 1)");
        const char* logins[] = {"alice", "bob", "carol", "dan"};
        const char* names[] = {"Alice", "Bob", "Carol", "Dan"};
        for (int i = 0; i < 4; ++i) {
            users_.AddUser(kAlice + i, Proto::MemberType::User, i + 1, logins[i], "", names[i], {},
                           i == 0 ? 1 : 0, 0);
        }
    }

    SessionPtr LogOn(int64_t id) { return mvtest::LogOnStored(clients_, users_, id); }

    // A stored conference of Alice's, written and registered directly: nothing else is sent
    // to anybody, so every list a session gets afterwards comes from the step under test.
    void Create(int64_t id, const std::string& tag) {
        Sql(Main(), "insert into conferences (id, founder_id, name, tag, type, grants) values (" +
                        std::to_string(id) + ", 1001, 'Name " + tag + "', '" + tag + "', 0, 0)");
        conferences_.AddConference(tag, id, "Name " + tag, "", Proto::ConferenceType{0}, kAlice, 0,
                                   false);
    }

    // The session takes part in the conference, as a join leaves it in the registry.
    void TakePart(const SessionPtr& s, int64_t user, bool camera, bool microphone) {
        ASSERT_TRUE(conferences_.TryAddClient(Processor::ConferenceKey::Tag("club"), user, s,
                                              0x2000, 0, camera, microphone, false));
    }

    int AddSelf(const SessionPtr& s, const std::string& tag) {
        Proto::Conference k(0, tag, "", "", "", 0, {}, 0, 0, {}, false, false, false);
        area_->UpdateConference(s, Update(UpdateAction::Join, k));
        return LastFrame(*s, "conference_update_response").value("result", -1);
    }

    // How many "conferences_list" frames the session was ever sent.
    static size_t ListCount(const std::vector<std::string>& written) {
        return static_cast<size_t>(std::count_if(written.begin(), written.end(), [](const auto& m) {
            return mvtest::FrameName(m) == "conferences_list";
        }));
    }

    // The "conferences_list" frames the session was sent since the last look.
    static std::vector<json> Lists(RecordingSession& s) {
        std::vector<json> out;
        for (const std::string& text : s.Take()) {
            const json f = json::parse(text);
            if (f.contains("conferences_list")) out.push_back(f["conferences_list"]);
        }
        return out;
    }
};

TEST_F(ConferenceAddSelf, MembersGetTheOneConferenceWithWhoTakesPartNow) {
    constexpr int64_t club = 7001;
    Create(club, "club");
    Create(7002, "other");  // a full list would hold it too
    auto alice = LogOn(kAlice), bob = LogOn(kBob), carol = LogOn(kCarol), dan = LogOn(kDan);
    TakePart(carol, kCarol, false, true);  // no member yet, her microphone only
    for (const SessionPtr& s : {alice, bob, carol, dan}) s->Take();

    // What one member record of the list says: its user, state and media.
    struct Seen {
        int64_t id;
        int state;
        int camera;
        int microphone;
    };
    // Each session's lists so far, taken before a step: the list worker tells of the step later.
    std::map<RecordingSession*, size_t> before;
    const auto mark = [&] {
        for (const SessionPtr& s : {alice, bob, carol, dan}) {
            before[s.get()] = ListCount(s->Written());
        }
    };
    const auto check = [&](const std::vector<SessionPtr>& told, const std::vector<Seen>& members,
                           uint32_t participants) {
        for (const SessionPtr& s : told) {
            const size_t had = before[s.get()];
            EXPECT_TRUE(s->WaitFor([&](const auto& written) { return ListCount(written) > had; },
                                   std::chrono::seconds(5)));
        }
        for (const SessionPtr& s : {alice, bob, carol, dan}) {
            const bool member = std::find(told.begin(), told.end(), s) != told.end();
            const std::vector<json> lists = Lists(*s);
            if (!member) {
                EXPECT_TRUE(lists.empty()) << lists.size();
                continue;
            }
            ASSERT_EQ(lists.size(), 1u);
            ASSERT_EQ(lists[0].size(), 1u) << "one conference, not the whole list";
            const json& k = lists[0][0];
            EXPECT_EQ(k["id"], club);
            EXPECT_EQ(k["tag"], "club");
            EXPECT_EQ(k["name"], "Name club");
            EXPECT_EQ(k["founder_id"], kAlice);
            EXPECT_EQ(k["participants_count"], participants);
            EXPECT_EQ(k.value("connect_members", 0), s == alice ? 1 : 0);
            ASSERT_EQ(k["members"].size(), members.size()) << k;
            for (size_t i = 0; i < members.size(); ++i) {
                SCOPED_TRACE(i);
                const json& m = k["members"][i];
                EXPECT_EQ(m["id"], members[i].id);
                EXPECT_EQ(m["state"], members[i].state);
                EXPECT_EQ(m["grants"], 0x2000);
                EXPECT_EQ(m.value("has_camera", 0), members[i].camera);
                EXPECT_EQ(m.value("has_microphone", 0), members[i].microphone);
            }
            EXPECT_EQ(k["members"][0]["login"], "bob");
        }
    };

    {
        SCOPED_TRACE("Bob adds himself: he is logged on and takes no part");
        mark();
        ASSERT_EQ(AddSelf(bob, "club"), 1);
        check({alice, bob}, {{kBob, 2, 0, 0}}, 1);
    }
    TakePart(bob, kBob, true, false);
    {
        SCOPED_TRACE("Carol adds herself while both take part");
        mark();
        ASSERT_EQ(AddSelf(carol, "club"), 1);
        check({alice, bob, carol}, {{kBob, 3, 1, 0}, {kCarol, 3, 0, 1}}, 2);
    }
    // Nobody outside the conference is sent a list: a whole-list refresh would reach Dan
    // within milliseconds on its worker; a second is waited for it.
    EXPECT_FALSE(dan->WaitFor(
        [](const std::vector<std::string>& written) {
            for (const std::string& m : written) {
                if (mvtest::FrameName(m) == "conferences_list") return true;
            }
            return false;
        },
        std::chrono::seconds(1)));
}

}  // namespace
