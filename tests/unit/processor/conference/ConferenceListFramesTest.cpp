// Where "conferences_list" frames leave from, in the conference area over real registries and
// real SQLite files (ConferenceAreaFixture): whatever step tells the lists (a member adding
// herself, a client's save of a conference with its members, a deletion), every frame is
// written by the one list worker, never by the thread of the step, so that a list the worker
// rendered before the step can never arrive after the step's own frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "processor/conference/Conferences.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/UserList.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "support/ConferenceAreaFixture.h"
#include "support/DbTestUtil.h"
#include "support/Eventually.h"
#include "support/RecordingSession.h"
#include "support/SessionFrames.h"
#include "support/StoredLogon.h"

namespace {

using mvtest::Sql;
using Update = Proto::CONFERENCE_UPDATE_REQUEST::Command;
using UpdateAction = Proto::CONFERENCE_UPDATE_REQUEST::Action;

constexpr int64_t kAlice = 1001, kBob = 1002;

// A recording session that notes which thread wrote each of its list frames.
class ListThreadSession : public mvtest::RecordingSession {
public:
    void write(std::string&& message) override {
        if (mvtest::FrameName(message) == "conferences_list") {
            std::lock_guard lock(threadsMutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        RecordingSession::write(std::move(message));
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard lock(threadsMutex_);
        return threads_;
    }

private:
    mutable std::mutex threadsMutex_;
    std::vector<std::thread::id> threads_;  // guarded by threadsMutex_
};

class ConferenceListFrames : public mvtest::ConferenceAreaFixture {
protected:
    void SetUp() override {
        ConferenceAreaFixture::SetUp();
        Sql(Main(),
            "insert into clients (id, name, login, password, number, grants, type) values "
            "(1001, 'Alice', 'alice', 'x', 1, 1, 1), (1002, 'Bob', 'bob', 'x', 2, 0, 1)");
        users_.AddUser(kAlice, Proto::MemberType::User, 1, "alice", "", "Alice", {}, 1, 0);
        users_.AddUser(kBob, Proto::MemberType::User, 2, "bob", "", "Bob", {}, 0, 0);
    }

    // A stored conference of Alice's without members, written and registered directly.
    void Create(int64_t id, const std::string& tag) {
        Sql(Main(), "insert into conferences (id, founder_id, name, tag, type, grants) values (" +
                        std::to_string(id) + ", 1001, 'Club', '" + tag + "', 0, 0)");
        conferences_.AddConference(tag, id, "Club", "", Proto::ConferenceType{0}, kAlice, 0, false);
    }

    std::shared_ptr<ListThreadSession> LogOn(int64_t id) {
        auto s = std::make_shared<ListThreadSession>();
        mvtest::LogOnStored(clients_, users_, id, s);
        return s;
    }

    static Update Request(UpdateAction action, int64_t id, const std::string& tag,
                          const std::vector<int64_t>& members = {}) {
        std::vector<Proto::Member> listed;
        for (const int64_t m : members) listed.emplace_back(m);
        return Update(
            action, Proto::Conference(id, tag, "Club", "", "", kAlice, Proto::ConferenceType{0}, 0,
                                      0, listed, false, false, false));
    }
};

TEST_F(ConferenceListFrames, EveryListFrameLeavesFromTheListWorker) {
    using Session = std::shared_ptr<ListThreadSession>;
    struct Case {
        const char* name;
        int64_t id;
        const char* tag;
        // The step, made by Alice or Bob on the test's thread.
        std::function<void(int64_t id, const std::string& tag, const Session& alice,
                           const Session& bob)>
            step;
    };
    const Case kCases[] = {
        {"a member adds herself", 7001, "club1",
         [this](int64_t, const std::string& tag, const Session&, const Session& bob) {
             area_->UpdateConference(bob, Request(UpdateAction::Join, 0, tag));
         }},
        {"the founder saves the conference with its members", 7002, "club2",
         [this](int64_t id, const std::string& tag, const Session& alice, const Session&) {
             area_->UpdateConference(alice, Request(UpdateAction::Edit, id, tag, {kAlice, kBob}));
         }},
        {"the founder deletes the conference", 7003, "club3",
         [this](int64_t id, const std::string& tag, const Session& alice, const Session&) {
             area_->UpdateConference(alice, Request(UpdateAction::Delete, id, tag));
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Create(c.id, c.tag);
        const Session alice = LogOn(kAlice), bob = LogOn(kBob);
        c.step(c.id, c.tag, alice, bob);
        // Both are told: the member list or the conference itself changed for both.
        for (const Session& s : {alice, bob}) {
            EXPECT_TRUE(
                mvtest::Eventually([&] { return !s->Threads().empty(); }, std::chrono::seconds(5)));
        }
        std::set<std::thread::id> writers;
        for (const Session& s : {alice, bob}) {
            for (const std::thread::id t : s->Threads()) writers.insert(t);
        }
        EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u)
            << "a list frame left from the step's own thread";
        EXPECT_EQ(writers.size(), 1u) << "list frames from more than one thread";
    }
}

}  // namespace
