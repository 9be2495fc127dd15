#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/Member.h"
#include "support/ConferenceAreaFixture.h"
#include "support/DbTestUtil.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::One;
using mvtest::RecordingSession;
using mvtest::Rows;
using mvtest::Sql;
using nlohmann::json;
using SessionPtr = std::shared_ptr<RecordingSession>;

constexpr int64_t kAlice = 1001, kBob = 1002, kCarol = 1003;

// The conference area alone, over real registries and SQLite files.
class MemberAdmin : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        mvtest::AddAliceBobAndCarol(Main(), users_);
        std::string refusal;
        id_ = area_->SaveConference(0, "Room", "room", "", kAlice, 0, 0, "", refusal);
        ASSERT_GT(id_, 0) << refusal;
    }

    SessionPtr LogOn(int64_t id) { return mvtest::LogOnStored(clients_, users_, id); }

    void Join(const SessionPtr& s) {
        area_->ConnectToConference(
            s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command("room", false, true, true, false, ""));
        ASSERT_EQ(mvtest::LastFrame(*s, "connect_to_conference_response")["result"], 1);
    }

    std::vector<std::string> Ranks() const {
        return Rows(Main(),
                    "select client_id, rank from conference_clients where conference_id = " +
                        std::to_string(id_) + " order by client_id",
                    2);
    }

    std::string Edit(int64_t user, const std::string& action) {
        return area_->EditConfMembers(std::to_string(id_), std::to_string(user), action);
    }

    std::string StoredGrants(int64_t user) const {
        return One(Main(), "select grants from conference_clients where conference_id = " +
                               std::to_string(id_) + " and client_id = " + std::to_string(user));
    }

    long id_ = 0;
};

bool Has(const std::vector<std::string>& written, const std::string& name) {
    for (const std::string& n : mvtest::FrameNames(written))
        if (n == name) return true;
    return false;
}

Proto::Member M(int64_t id, uint32_t grants) {
    Proto::Member m(id);
    m.grants = grants;
    return m;
}

TEST_F(MemberAdmin, ReplacingTheListGivesRanksAndAddingKeepsOneRowPerUser) {
    area_->SetConferenceMembers(id_, {M(kAlice, 0x2000), M(kBob, 0x1000), M(kAlice, 0x400)});
    EXPECT_EQ(Ranks(), (std::vector<std::string>{"1001|0", "1002|1"}))
        << "a user listed twice keeps its first place";
    EXPECT_EQ(conferences_.GetMembers(Processor::ConferenceKey::Tag("room")).size(), 2u);

    EXPECT_EQ(Edit(kCarol, "add"), "ok");
    EXPECT_EQ(Edit(kCarol, "add"), "ok");
    EXPECT_EQ(Ranks(), (std::vector<std::string>{"1001|0", "1002|1", "1003|2"}))
        << "adding a stored member again changes nothing stored";
    EXPECT_TRUE(conferences_.IsConferenceMember(Processor::ConferenceKey::Tag("room"), kCarol));

    area_->SetConferenceMembers(id_, {});
    EXPECT_TRUE(Ranks().empty());
    EXPECT_TRUE(conferences_.GetMembers(Processor::ConferenceKey::Tag("room")).empty());
}

TEST_F(MemberAdmin, SwapAndSwitchActions) {
    auto bob = LogOn(kBob);
    area_->SetConferenceMembers(id_, {M(kAlice, 0x2000), M(kBob, 0x2000)});
    const auto listed = [](const std::vector<std::string>& written) {
        for (const std::string& m : written)
            if (mvtest::FrameName(m) == "conferences_list") return true;
        return false;
    };
    // Told of the conference (its creation may reach him too), last as a member.
    ASSERT_TRUE(bob->WaitFor(
        [](const std::vector<std::string>& written) {
            for (const std::string& m : written) {
                if (mvtest::FrameName(m) != "conferences_list") continue;
                const json list = json::parse(m)["conferences_list"];
                for (const json& k : list)
                    if (k.value("deleted", 0) == 0 && k["members"].size() == 2) return true;
            }
            return false;
        },
        std::chrono::seconds(10)));
    // A whole list shown while changes waited is followed by those changes when the window
    // closes: the lists are let go quiet before the cases count what comes.
    for (size_t seen = bob->Written().size();
         bob->WaitFor([&](const std::vector<std::string>& w) { return w.size() > seen; },
                      std::chrono::milliseconds(1500));
         seen = bob->Written().size()) {
    }
    bob->Take();

    // Bob's list changes only when the member list he sees does (the swap of two members'
    // places); an edit that changes nothing stored sends him nothing.
    struct Case {
        const char* name;
        std::string action;
        std::string answer;
        bool listChanged;
    };
    const Case kCases[] = {
        {"swap without comma", "swap(12)", "err", false},
        {"swap without bracket", "swap12,34", "err", false},
        {"swap of a zero id", "swap(0,1002)", "err", false},
        {"swap of an id past 64 bits", "swap(18446744073709552617,1002)", "err", false},
        {"swap of ids that 32 bits fold onto members", "swap(4294968297,4294968298)", "ok", false},
        {"swap", "swap(1001,1002)", "ok", true},
        {"unknown action", "frobnicate", "ok", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const size_t before = bob->Written().size();
        EXPECT_EQ(Edit(kAlice, c.action), c.answer);
        // The lists go from their worker: a change within its window (1 s), or none.
        EXPECT_EQ(bob->WaitFor(
                      [&](const std::vector<std::string>& w) {
                          return listed({w.begin() + static_cast<std::ptrdiff_t>(before), w.end()});
                      },
                      c.listChanged ? std::chrono::milliseconds(10000)
                                    : std::chrono::milliseconds(1500)),
                  c.listChanged);
        bob->Take();
    }
    EXPECT_EQ(Ranks(), (std::vector<std::string>{"1001|1", "1002|0"}));

    const std::string before = StoredGrants(kBob);
    EXPECT_EQ(Edit(kBob, "switch_moderator"), "ok");
    EXPECT_EQ(std::stoul(StoredGrants(kBob)), std::stoul(before) | 0x1000u);
    EXPECT_EQ(Edit(kBob, "switch_moderator"), "ok");
    EXPECT_EQ(StoredGrants(kBob), before);

    // No stored row: the registry bit is set, nothing is stored.
    EXPECT_EQ(Edit(kCarol, "switch_presenter"), "ok");
    EXPECT_EQ(StoredGrants(kCarol), "<none>");
}

TEST_F(MemberAdmin, ReadOnlyStopsTheMembersMediaAndDeleteAndKickPutItOut) {
    area_->SetConferenceMembers(id_, {M(kAlice, 0x2000), M(kBob, 0x2000)});
    auto alice = LogOn(kAlice), bob = LogOn(kBob);
    Join(alice);
    Join(bob);
    alice->Take();
    bob->Take();

    EXPECT_EQ(Edit(kBob, "switch_readonly"), "ok");
    json notice;
    for (const std::string& m : alice->Take()) {
        const json f = json::parse(m);
        EXPECT_FALSE(f.contains("member_action")) << "other participants keep their media";
        if (f.contains("change_member_state")) notice = f["change_member_state"];
    }
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0]["id"], kBob);
    EXPECT_NE(notice[0]["grants"].get<uint32_t>() & 0x4000u, 0u);
    std::vector<int> stops;
    for (const std::string& m : bob->Take()) {
        const json f = json::parse(m);
        if (f.contains("member_action")) stops.push_back(f["member_action"]["action"]);
    }
    EXPECT_EQ(stops, (std::vector<int>{1, 2})) << "camera and microphone";

    // The active report lists both sessions.
    const json active = json::parse(area_->GetActiveConferencesJson());
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["tag"], "room");
    EXPECT_EQ(active[0]["clients"].size(), 2u);
    EXPECT_EQ(area_->GetActiveConferenceTags(), std::vector<std::string>{"room"});

    EXPECT_EQ(Edit(kBob, "kick"), "ok");
    EXPECT_TRUE(Has(bob->Take(), "disconnect_from_conference"));
    EXPECT_EQ(conferences_.GetConnectedClientConferenceTag(bob), "");
    EXPECT_TRUE(conferences_.IsConferenceMember(Processor::ConferenceKey::Tag("room"), kBob))
        << "kick keeps the member";
    ASSERT_FALSE(media_.Withdrawn().empty());
    EXPECT_EQ(media_.Withdrawn().back(), bob) << "the kicked session's media is withdrawn";

    Join(bob);
    bob->Take();
    EXPECT_EQ(Edit(kBob, "delete"), "ok");
    EXPECT_TRUE(Has(bob->Take(), "disconnect_from_conference"));
    EXPECT_FALSE(conferences_.IsConferenceMember(Processor::ConferenceKey::Tag("room"), kBob));
    EXPECT_EQ(StoredGrants(kBob), "<none>");

    area_->DisconnectFromConference(alice);
    EXPECT_EQ(area_->GetActiveConferencesJson(), "[]");
    EXPECT_TRUE(area_->GetActiveConferenceTags().empty());
}

// A session that starts a hook, on a thread of its own, when the next frame of a given name is
// written to it from the test's own thread: what would race the sender starts at the point it
// sends, as a client reading the frame acts (never on the writer's thread: the registry queues
// some frames inside its own steps). Frames other threads write (the conference lists the
// refresher sends to everyone) pass by. Reacted waits for the hook to end.
class ReactingSession : public RecordingSession {
public:
    ~ReactingSession() override { Reacted(); }
    std::string frame;                               // the frame the hook waits for
    std::function<void(const std::string&)> hook;    // started once, as that frame is written
    void write(std::string&& message) override {
        // The thread first: other threads never read the hook the test thread sets.
        if (std::this_thread::get_id() == owner_ && hook &&
            mvtest::FrameNames({message}) == std::vector<std::string>{frame}) {
            reaction_ = std::thread(std::exchange(hook, nullptr), message);
        }
        RecordingSession::write(std::move(message));
    }
    void Reacted() {
        if (reaction_.joinable()) reaction_.join();
    }

private:
    const std::thread::id owner_ = std::this_thread::get_id();
    std::thread reaction_;  // the test's thread alone starts and joins it
};

// The founder's leave shuts a stored conference down when nobody who could keep it going stays.
// A join that comes as the leave tells the others must not be answered success and then be
// silently dropped with its rows open: it either stays in (the shutdown had already removed
// everybody it decided on) or is put out like the others.
TEST_F(MemberAdmin, JoinDuringTheFoundersShutdownIsNotDroppedSilently) {
    auto alice = LogOn(kAlice), carol = LogOn(kCarol);
    auto bob = std::make_shared<ReactingSession>();
    const Processor::Client b = users_.GetClient(kBob);
    ASSERT_NE(
        clients_
            .AddClient(bob, b.type, b.login, b.name, kBob, {}, b.number, b.grants, 0, "k", "", "")
            .id,
        -1);
    Join(alice);
    Join(bob);
    bob->frame = "change_member_state";  // the leave telling Bob that Alice left
    bob->hook = [&](const std::string&) { Join(carol); };
    area_->DisconnectFromConference(alice);
    bob->Reacted();
    ASSERT_EQ(bob->hook, nullptr) << "the leave told Bob nothing";

    EXPECT_TRUE(Has(bob->Written(), "disconnect_from_conference"));
    EXPECT_EQ(conferences_.GetConnectedClientConferenceTag(bob), "");
    const std::vector<std::string> frames = mvtest::FrameNames(carol->Written());
    const auto answer = std::find(frames.begin(), frames.end(), "connect_to_conference_response");
    ASSERT_NE(answer, frames.end());
    const bool putOut =
        std::find(answer, frames.end(), "disconnect_from_conference") != frames.end();
    const bool stays = conferences_.GetConnectedClientConferenceTag(carol) == "room";
    EXPECT_TRUE(stays || putOut) << "answered success, then dropped unannounced";
    // Open while she is in, closed once she is out.
    EXPECT_EQ(One(history_, "select count(*) from call_stats where client_id = 1003 and time_end "
                            "is null"),
              stays ? "1" : "0")
        << "her call statistics row";
    EXPECT_EQ(One(dir_.File("stats.db"), "select count(*) from conference_attendance where "
                                         "client_id = 1003 and left_at is null"),
              stays ? "1" : "0")
        << "her attendance";
}

TEST_F(MemberAdmin, IdsAreReadWholeOrRefused) {
    area_->SetConferenceMembers(id_, {M(kAlice, 0x2000), M(kBob, 0x2000)});
    const std::string wrap = std::to_string((int64_t{1} << 32) + id_);
    struct Case {
        const char* name;
        std::string conference, user, action, answer;
    };
    const Case kCases[] = {
        {"conference past 32 bits", wrap, std::to_string(kBob), "delete", "ok"},
        {"user past 32 bits", std::to_string(id_), std::to_string((int64_t{1} << 32) + kBob),
         "delete", "ok"},
        {"conference past 64 bits", "18446744073709551617", std::to_string(kBob), "delete", "err"},
        {"negative conference", "-" + std::to_string(id_), std::to_string(kBob), "delete", "err"},
        {"garbage user", std::to_string(id_), std::to_string(kBob) + "x", "delete", "err"},
        {"empty conference", "", std::to_string(kBob), "kick", "err"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(area_->EditConfMembers(c.conference, c.user, c.action), c.answer);
        EXPECT_EQ(Ranks(), (std::vector<std::string>{"1001|0", "1002|1"}));
    }
    // The text forms of deletion and shutdown take the same reading.
    area_->DeleteConf(wrap);
    area_->DeleteConf("-" + std::to_string((int64_t{1} << 32) - id_));
    EXPECT_EQ(One(Main(),
                  "select coalesce(deleted, 0) from conferences where id = " + std::to_string(id_)),
              "0");
}

}  // namespace
