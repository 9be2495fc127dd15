// A join that a reconnect of the same client overtakes: the reconnect restores the joining
// session's entry under its new session while the join is still writing statistics rows for the
// old one. Whatever the join opened is closed, by the new session's leave or at once, and the
// statistics files hold no open row afterwards; the old session is left in no conference. And a
// join that the conference's shutdown overtakes is undone.
//
// The window is held open through the partner-integration seam, which the join calls before it
// admits the client (ApplyRoleGrants) and after it recorded the attendance (ConferenceConnected);
// the real integration still answers every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "processor/conference/ConferenceIntegrationHooks.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "support/ConferenceAreaFixture.h"
#include "support/DbTestUtil.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::One;
using mvtest::RecordingSession;
using SessionPtr = std::shared_ptr<RecordingSession>;

constexpr int64_t kAlice = 1001, kCarol = 1003;

// The real integration, with a step of the test's run once at one point of the join.
class WindowedIntegration final : public Processor::ConferenceIntegrationHooks {
public:
    enum class At { BeforeAdmission, AfterAttendance };

    explicit WindowedIntegration(Processor::ConferenceIntegrationHooks& real) : real_(real) {}

    void Arm(At at, std::function<void()> step) {
        at_ = at;
        step_ = std::move(step);
    }

    Processor::ConferenceAccess ResolveConference(std::string_view tag,
                                                  std::string_view joinToken) const override {
        return real_.ResolveConference(tag, joinToken);
    }
    uint32_t ApplyRoleGrants(const Processor::ConferenceAccess& access,
                             uint32_t memberGrants) const override {
        if (at_ == At::BeforeAdmission) RunOnce();
        return real_.ApplyRoleGrants(access, memberGrants);
    }
    void ConferenceConnected(const Processor::ConferenceAccess& access, int64_t conferenceId,
                             int64_t userId, uint32_t memberGrants) override {
        real_.ConferenceConnected(access, conferenceId, userId, memberGrants);
        if (at_ == At::AfterAttendance) RunOnce();
    }
    void ConferenceDeleted(int64_t conferenceId) override { real_.ConferenceDeleted(conferenceId); }

private:
    void RunOnce() const {
        if (!step_) return;
        const std::function<void()> step = std::move(step_);
        step_ = nullptr;
        step();
    }

    Processor::ConferenceIntegrationHooks& real_;
    At at_ = At::AfterAttendance;
    mutable std::function<void()> step_;
};

class ConferenceJoin : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        mvtest::AddAliceBobAndCarol(Main(), users_);
        area_ = std::make_unique<Processor::Conferences>(
            Processor::Conferences::Parts{clients_, conferences_, users_, translators_, statistics_,
                                          window_, push_, media_, hooks_, main_, history_});
        std::string refusal;
        ASSERT_GT(area_->SaveConference(0, "Weekly", "weekly", "", kAlice, 0, 0, "", refusal), 0)
            << refusal;
    }

    void Join(const SessionPtr& s) {
        area_->ConnectToConference(s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(
                                          "weekly", false, true, true, false, ""));
    }

    // What a logon that takes over the stale entry does to the registries: the old socket went
    // stale, the entry moves to the new session, and so does the conference membership.
    SessionPtr Reconnect(const SessionPtr& old) {
        auto fresh = std::make_shared<RecordingSession>();
        uint64_t generation = 0;
        EXPECT_TRUE(clients_.MarkCommandSessionStale(old, generation));
        const Processor::Client u = users_.GetClient(kAlice);
        EXPECT_NE(clients_
                      .RestoreStaleCommandSession(old, fresh, u.type, u.login, u.name, {}, u.number,
                                                  u.grants, 0, "key", "", "")
                      .id,
                  -1);
        conferences_.ReplaceClientSession(old, fresh);
        return fresh;
    }

    std::string OpenRows(const std::string& file, const std::string& table,
                         const std::string& open) const {
        return One(file, "select count(*) from " + table + " where " + open);
    }

    WindowedIntegration window_{integration_};
};

TEST_F(ConferenceJoin, RowsOfAJoinOvertakenByAReconnectAreClosed) {
    struct Case {
        const char* name;
        WindowedIntegration::At at;
    };
    const Case kCases[] = {
        {"restored after the attendance was recorded", WindowedIntegration::At::AfterAttendance},
        {"restored before the client was admitted", WindowedIntegration::At::BeforeAdmission},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const SessionPtr old = mvtest::LogOnStored(clients_, users_, kAlice);
        SessionPtr fresh;
        window_.Arm(c.at, [&] { fresh = Reconnect(old); });
        Join(old);
        ASSERT_NE(fresh, nullptr) << "the window was not reached";
        // The session that joined is gone for good: nobody sees it in the conference.
        for (const auto& e : conferences_.GetClients(Processor::ConferenceKey::Tag("weekly")))
            EXPECT_NE(e.session, old);
        // The client carries on in the new session and leaves.
        area_->DisconnectFromConference(fresh);
        clients_.DeleteClient(fresh);

        const std::string stats = dir_.File("stats.db");
        EXPECT_EQ(One(history_, "select count(*) from call_stats"), "1")
            << "the join did write its row";
        EXPECT_EQ(OpenRows(history_, "call_stats", "time_end is null"), "0");
        EXPECT_EQ(OpenRows(stats, "conference_attendance", "left_at is null"), "0");
        EXPECT_EQ(OpenRows(stats, "conference_sessions", "ended_at is null"), "0");
        EXPECT_EQ(OpenRows(stats, "conference_participants", "active_connections > 0"), "0");
        mvtest::Sql(history_, "delete from call_stats");
    }
}

// The founder leaves while a guest's join is under way, after the join took her entry: his leave
// shuts the conference down and puts her out with the others. The join, finding her out at its
// end, gives back what it gave her since: her success answer is followed by the notice that she
// is out, and no row of hers is left open.
TEST_F(ConferenceJoin, AJoinThatAShutdownOvertookIsUndone) {
    const SessionPtr alice = mvtest::LogOnStored(clients_, users_, kAlice);
    const SessionPtr carol = mvtest::LogOnStored(clients_, users_, kCarol);
    Join(alice);
    bool shutDown = false;
    window_.Arm(WindowedIntegration::At::AfterAttendance, [&] {
        area_->DisconnectFromConference(alice);
        shutDown = conferences_.GetClients(Processor::ConferenceKey::Tag("weekly")).empty();
    });
    Join(carol);
    ASSERT_TRUE(shutDown) << "the founder's leave did not shut the conference down";

    EXPECT_EQ(conferences_.GetConnectedClientConferenceTag(carol), "");
    const std::vector<std::string> frames = mvtest::FrameNames(carol->Written());
    const auto answer = std::find(frames.begin(), frames.end(), "connect_to_conference_response");
    ASSERT_NE(answer, frames.end());
    EXPECT_EQ(mvtest::LastFrame(*carol, "connect_to_conference_response")["result"], 1);
    EXPECT_NE(std::find(answer, frames.end(), "disconnect_from_conference"), frames.end())
        << "answered success, then dropped unannounced";
    EXPECT_EQ(One(history_, "select count(*) from call_stats where client_id = 1003"), "1")
        << "the join did write her row";
    EXPECT_EQ(OpenRows(history_, "call_stats", "time_end is null"), "0");
    EXPECT_EQ(OpenRows(dir_.File("stats.db"), "conference_attendance", "left_at is null"), "0");
}

}  // namespace
