// The statistics rows of conference stays when sessions are taken out of a conference from two
// sides at once, on a running core with real SQLite files: each stay has its own call
// statistics row and attendance, and whoever takes a session out of the conference closes
// exactly the rows of the stay it ended.
//
// A member acts the moment it is sent "disconnect_from_conference" (it logs off, or joins
// another conference), on a thread of its own, as a client reading it would act while the path
// that put it out is still under way. (A session never acts on the thread that writes to it: the
// registry queues a removal's put-outs inside the step that takes the sessions out.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/root/Processor.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "support/ConferenceAreaFixture.h"
#include "support/CoreFixture.h"
#include "support/DbTestUtil.h"
#include "support/ProcessorPeer.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::One;
using Peer = Processor::ProcessorPeer;

constexpr int64_t kAlice = 1001, kBob = 1002, kCarol = 1003;

// A session that starts a step once, on a thread of its own, the moment it is written a frame of
// the given name; Acted waits for the step to end.
class ActingSession final : public mvtest::RecordingSession {
public:
    ~ActingSession() override { Acted(); }

    void ActOn(std::string frame, std::function<void()> step) {
        std::lock_guard lock(mutex_);
        frame_ = std::move(frame);
        step_ = std::move(step);
    }

    void write(std::string&& message) override {
        std::function<void()> step;
        {
            std::lock_guard lock(mutex_);
            if (step_ && mvtest::FrameName(message) == frame_) step = std::exchange(step_, {});
        }
        RecordingSession::write(std::move(message));
        if (step) {
            std::lock_guard lock(mutex_);
            actor_ = std::thread(std::move(step));
        }
    }

    void Acted() {
        std::thread actor;
        {
            std::lock_guard lock(mutex_);
            actor = std::move(actor_);
        }
        if (actor.joinable()) actor.join();
    }

private:
    std::mutex mutex_;
    std::string frame_;            // guarded by mutex_
    std::function<void()> step_;  // guarded by mutex_
    std::thread actor_;           // guarded by mutex_
};
using Acting = std::shared_ptr<ActingSession>;

class ConferenceStayRows : public mvtest::CoreFixture {
protected:
    ConferenceStayRows() : CoreFixture({.start = true}) {}

    void SetUp() override {
        CoreFixture::SetUp();
        mvtest::AddAliceBobAndCarol(Main(), Peer::Users(*core_));
        for (const char* tag : {"first", "second"}) {
            std::string refusal;
            ids_.push_back(
                core_->SaveConference(0, std::string("Name ") + tag, tag, "", kAlice, 0, 0, "",
                                      refusal));
            ASSERT_GT(ids_.back(), 0) << refusal;
        }
    }

    Acting LogOn(int64_t id) {
        auto s = std::make_shared<ActingSession>();
        mvtest::LogOnStored(Peer::Clients(*core_), Peer::Users(*core_), id, s);
        return s;
    }

    int Join(const Acting& s, const std::string& tag) {
        core_->ConnectToConference(
            s, Proto::CONNECT_TO_CONFERENCE_REQUEST::Command(tag, false, true, true, false, ""));
        return mvtest::LastFrame(*s, "connect_to_conference_response")["result"].get<int>();
    }

    std::string History(const std::string& sql) const {
        return One(Peer::HistoryDbPath(*core_), sql);
    }
    std::string Stats(const std::string& sql) const { return One(dir_.File("stats.db"), sql); }

    // Rows still open: call statistics, attendance, participants counted as present.
    std::vector<std::string> OpenRows() const {
        return {History("select count(*) from call_stats where time_end is null"),
                Stats("select count(*) from conference_attendance where left_at is null"),
                Stats("select count(*) from conference_participants where active_connections > "
                      "0")};
    }

    std::vector<long> ids_;
};

// The founder's leave shuts the conference down; Bob, put out, logs off at once, while the
// leave has still to close the rows of those it put out.
TEST_F(ConferenceStayRows, AMemberWhoLogsOffWhenPutOutHasHisRowsClosed) {
    const Acting alice = LogOn(kAlice), bob = LogOn(kBob);
    ASSERT_EQ(Join(alice, "first"), 1);
    ASSERT_EQ(Join(bob, "first"), 1);
    bool loggedOff = false;
    bob->ActOn("disconnect_from_conference", [&] {
        core_->Logout(bob, true);
        loggedOff = Peer::Clients(*core_).GetId(bob) == 0;
    });
    core_->DisconnectFromConference(alice);
    bob->Acted();
    ASSERT_TRUE(loggedOff) << "Bob was not put out, or not logged off";

    EXPECT_TRUE(
        Peer::Conferences(*core_).GetClients(Processor::ConferenceKey::Tag("first")).empty());
    EXPECT_EQ(History("select count(*) from call_stats where client_id = 1002"), "1");
    EXPECT_EQ(OpenRows(), (std::vector<std::string>{"0", "0", "0"}))
        << "call statistics, attendance, present participants";
}

// Bob, put out by the founder's leave, joins the other conference at once: his new stay gets
// rows of its own, which stay open while he is there, and the rows of the stay that ended are
// closed.
TEST_F(ConferenceStayRows, AMemberWhoSwitchesWhenPutOutGetsRowsForHisNewStay) {
    const Acting alice = LogOn(kAlice), bob = LogOn(kBob);
    ASSERT_EQ(Join(alice, "first"), 1);
    ASSERT_EQ(Join(bob, "first"), 1);
    int switched = 0;
    bob->ActOn("disconnect_from_conference", [&] { switched = Join(bob, "second"); });
    core_->DisconnectFromConference(alice);
    bob->Acted();
    ASSERT_EQ(switched, 1) << "Bob was not put out, or not let into the other conference";
    ASSERT_EQ(Peer::Conferences(*core_).GetConnectedClientConferenceTag(bob), "second");

    EXPECT_EQ(History("select count(*) from call_stats where client_id = 1002 and "
                      "conference_tag = 'first' and time_end is not null"),
              "1")
        << "the stay that ended";
    EXPECT_EQ(History("select count(*) from call_stats where client_id = 1002 and "
                      "conference_tag = 'second' and time_end is null"),
              "1")
        << "the stay he is in";
    EXPECT_EQ(Stats("select count(*) from conference_attendance a join conference_sessions s on "
                    "s.id = a.session_id where a.client_id = 1002 and s.conference_tag = "
                    "'second' and a.left_at is null"),
              "1");
    EXPECT_EQ(OpenRows(), (std::vector<std::string>{"1", "1", "1"}));

    core_->DisconnectFromConference(bob);
    EXPECT_EQ(OpenRows(), (std::vector<std::string>{"0", "0", "0"}));
}

// An administrator shuts the conference down while Carol joins it: the shutdown puts out, and
// closes the rows of, exactly those it takes out. Carol is either put out or in the conference,
// never answered success and dropped unannounced.
TEST_F(ConferenceStayRows, AShutdownPutsOutEveryoneItRemoves) {
    const Acting alice = LogOn(kAlice), bob = LogOn(kBob), carol = LogOn(kCarol);
    ASSERT_EQ(Join(alice, "first"), 1);
    ASSERT_EQ(Join(bob, "first"), 1);
    int joined = 0;
    bob->ActOn("disconnect_from_conference", [&] { joined = Join(carol, "first"); });
    core_->ShutdownConf(std::to_string(ids_[0]));
    bob->Acted();
    ASSERT_EQ(joined, 1) << "Bob was not put out, or Carol not let in";

    const bool putOut = !mvtest::LastFrame(*carol, "disconnect_from_conference").is_null();
    const std::string tag = Peer::Conferences(*core_).GetConnectedClientConferenceTag(carol);
    EXPECT_TRUE(putOut || tag == "first") << "answered success, then dropped unannounced";
    EXPECT_EQ(OpenRows()[0], tag == "first" ? "1" : "0");

    core_->ShutdownConf(std::to_string(ids_[0]));
    EXPECT_EQ(OpenRows(), (std::vector<std::string>{"0", "0", "0"}));
    EXPECT_EQ(History("select count(*) from call_stats where client_id = 1003"), "1");
}

}  // namespace
