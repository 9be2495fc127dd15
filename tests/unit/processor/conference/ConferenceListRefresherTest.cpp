// The conference list worker over a real main database and real registries: changes leave at
// most once per window, whole lists within each user's bound, and a client that applies what
// it is sent, in order, ends with the list as it stands, however the changes race the worker.
#include "processor/conference/ConferenceListRefresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "processor/conference/ConferenceListSnapshot.h"
#include "processor/core/MainDbMigration.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/DbTestUtil.h"
#include "support/LogCapture.h"
#include "support/RecordingSession.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Processor::ConferenceListRefresher;
using mvtest::RecordingSession;
using mvtest::Sql;
using SessionPtr = std::shared_ptr<RecordingSession>;

constexpr int kUsers = 6;          // 1001..1006; 1001 founds every conference
constexpr int kConferences = 8;    // ids 1..8, tags c1..c8; users 1002..1004 are members
constexpr auto kWait = 10s;

// What a client shows of the frames it got, applied in order: each conference as last sent,
// one sent as deleted (gone, or not to be shown to this user) not at all.
std::map<int64_t, json> Shown(const std::vector<std::string>& frames) {
    // Keyed by id, so the order of the frames matters: conference 4 sent as 'C4' and then as 'N3'
    // shows 'N3', and a later entry with deleted 1 leaves nothing of it.
    std::map<int64_t, json> out;
    for (const std::string& f : frames) {
        const json parsed = json::parse(f);
        for (const json& c : parsed.at("conferences_list")) {
            if (c.value("deleted", 0) == 1) {
                out.erase(c["id"].get<int64_t>());
            } else {
                // The entry is replaced whole, not merged, so a field left out of the later frame
                // is gone here too; an entry sent for a change must therefore be complete.
                out[c["id"]] = c;
            }
        }
    }
    return out;
}

// Main database and registry are filled with the same eight conferences; the stored members go
// into the database alone, participants into the registry alone. A test calls Start before it uses
// refresher_, logs sessions on through LogOn and reads what they were sent. refresher_ is declared
// last and so destroyed first, before the registries and loggers it is given.
class ConferenceListRefresherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Processor::MainDbMigration(main_, system_, error_).Run());
        for (int u = 0; u < kUsers; ++u) {
            Sql(main_, "insert into clients (id, name, login, password, number, grants, type) "
                       "values (" + std::to_string(1001 + u) + ", 'U" + std::to_string(u) +
                           "', 'u" + std::to_string(u) + "', 'x', " + std::to_string(u) +
                           ", 1, 1)");
        }
        for (int c = 1; c <= kConferences; ++c) {
            const std::string id = std::to_string(c);
            Sql(main_, "insert into conferences (id, founder_id, name, tag, descr, type, grants, "
                       "creation_time) values (" + id + ", 1001, 'C" + id + "', 'c" + id +
                           "', '', 0, 0, 0)");
            Sql(main_, "insert into conference_clients (conference_id, client_id, rank, grants) "
                       "values (" + id + ", 1002, 1, 0), (" + id + ", 1003, 2, 0), (" + id +
                           ", 1004, 3, 0)");
            // The registry is not filled from the rows above; tag, id and name are repeated here
            // and have to agree with them, since the tests name a conference by id for the one and
            // by tag for the other.
            conferences_.AddConference("c" + id, c, "C" + id, "",
                                       Proto::ConferenceType::Undefined, 1001, 0, false);
        }
    }
    void TearDown() override {
        if (refresher_) refresher_->Stop();
    }

    void Start(ConferenceListRefresher::Bounds bounds) {
        refresher_ = std::make_unique<ConferenceListRefresher>(
            ConferenceListRefresher::Parts{clients_, conferences_, main_, nullptr, *error_},
            bounds);
    }

    SessionPtr LogOn(int64_t user) {
        auto s = std::make_shared<RecordingSession>();
        // The login has to be that of the stored row: user 1003 gives "u2". Called twice for one
        // user it gives two sessions, which the test of the bound needs.
        const std::string login = "u" + std::to_string(user - 1001);
        EXPECT_NE(clients_.AddClient(s, Proto::MemberType::User, login, login, user, {}, 0, 1, 0,
                                     "k", "", "")
                      .id,
                  -1);
        return s;
    }

    // What the user's whole list shows, read afresh.
    std::map<int64_t, json> AsItStands(int64_t user) {
        // A snapshot of its own, loaded from nothing, owes nothing to the worker's state, so a
        // change the worker missed shows up as a difference between the two.
        db::connection conn(db::dbms::sqlite, main_);
        const std::unordered_set<int64_t> online = clients_.GetOnlineIds();
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        Processor::ConferenceListSnapshot fresh(*error_);
        fresh.ReloadAll(conn, {conferences_, online, now,
                               Processor::ConferenceListSnapshot::NextLocalMidnight(now)});
        // Passing the frame through Shown drops the entries marked deleted, so the result compares
        // directly with what a client's frames add up to.
        return Shown({fresh.Render(user)});
    }

    static int Participants(const std::string& frame, int64_t id) {
        const json parsed = json::parse(frame);
        for (const json& c : parsed.at("conferences_list"))
            if (c["id"] == id) return c["participants_count"];
        return -1;
    }

    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    std::string main_ = dir_.File("main.db");
    std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    std::unique_ptr<ConferenceListRefresher> refresher_;
};

TEST_F(ConferenceListRefresherTest, ABurstOfChangesLeavesOncePerWindow) {
    Start({.window = 400ms, .requestsPerMinute = 30});
    auto member = LogOn(1002), outsider = LogOn(1006);
    for (const SessionPtr& s : {member, outsider}) {
        refresher_->SendList(s);  // as at logon
        ASSERT_TRUE(s->WaitFor([](const auto& w) { return w.size() == 1; }, kWait));
        s->Take();
    }
    std::vector<std::shared_ptr<IWSSession>> seated;
    // A member comes and goes 200 times, each telling the lists; he ends in.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        auto s = std::make_shared<RecordingSession>();
        ASSERT_TRUE(conferences_.TryAddClient(Processor::ConferenceKey::Tag("c1"), 1005, s, 0, 0,
                                              false, false, false));
        refresher_->ParticipantsChanged("c1");
        // The last round skips the leave: 200 arrivals and 199 departures make 399 notices, and
        // the count settles at 1.
        if (i < 199) conferences_.DeleteClient(Processor::ConferenceKey::Tag("c1"), s);
        if (i < 199) refresher_->ParticipantsChanged("c1");
        seated.push_back(s);
    }
    const auto burst = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(member->WaitFor(
        [](const auto& w) { return !w.empty() && Participants(w.back(), 1) == 1; }, kWait));
    const std::vector<std::string> got = member->Take();
    // The first change leaves at once, the rest in one frame per window that had any.
    const auto windows = std::chrono::duration_cast<std::chrono::milliseconds>(burst) / 400ms;
    // The division rounds down: a burst of 900ms gives 2 windows and a bound of 4, for frames at
    // about 0, 400, 800 and 1200ms. One of the two extra is the frame sent at once, the other the
    // frame for changes still waiting when the burst ends.
    EXPECT_LE(got.size(), static_cast<size_t>(windows) + 2) << got.size();
    for (const std::string& f : got) {
        EXPECT_EQ(json::parse(f).at("conferences_list").size(), 1u) << "only what changed";
    }
    EXPECT_FALSE(outsider->WaitFor([](const auto& w) { return w.size() > 1; }, 500ms))
        << "the participants of a conference an outsider does not see are not sent to him: "
        << (outsider->Written().size() > 1 ? outsider->Written()[1] : "");
}

TEST_F(ConferenceListRefresherTest, WholeListsKeepToEachUsersBound) {
    Start({.window = 0ms, .requestsPerMinute = 2});
    auto first = LogOn(1002), second = LogOn(1002), other = LogOn(1003);
    for (int i = 0; i < 5; ++i) refresher_->RequestList(first, 1002);  // one waits: one list
    ASSERT_TRUE(first->WaitFor([](const auto& w) { return w.size() == 1; }, kWait));
    // The bound is the user's, not the session's: this request uses up the second of the two lists
    // user 1002 may ask for in a minute.
    refresher_->RequestList(second, 1002);
    ASSERT_TRUE(second->WaitFor([](const auto& w) { return w.size() == 1; }, kWait));
    refresher_->RequestList(first, 1002);  // the user's third within a minute waits
    refresher_->RequestList(other, 1003);  // another user's does not
    ASSERT_TRUE(other->WaitFor([](const auto& w) { return w.size() == 1; }, kWait));
    refresher_->SendList(second);  // a logon's list is not counted
    ASSERT_TRUE(second->WaitFor([](const auto& w) { return w.size() == 2; }, kWait));
    // Looked at last, when lists asked for later have already arrived, so the silence does not
    // merely come from a slow worker.
    EXPECT_FALSE(first->WaitFor([](const auto& w) { return w.size() > 1; }, 500ms));
    EXPECT_EQ(json::parse(first->Written()[0]).at("conferences_list").size(),
              static_cast<size_t>(kConferences));
    // One for first, two for second and one for other; the five requests at the start count once
    // and the waiting one not yet.
    EXPECT_EQ(refresher_->Totals().lists, 4u);
}

TEST_F(ConferenceListRefresherTest, ClientsThatApplyWhatTheyGetEndWithTheListAsItStands) {
    // No RequestList is made in this test, so the per-minute bound plays no part; the short window
    // lets many passes fall among the changes.
    Start({.window = 20ms, .requestsPerMinute = 0});
    std::vector<SessionPtr> clients;
    for (int u = 0; u < kUsers; ++u) clients.push_back(LogOn(1001 + u));
    std::atomic<bool> done{false};
    // Logons' lists, participants, stored edits and deletions race the worker.
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) refresher_->SendList(clients[i % clients.size()]);
    });
    threads.emplace_back([&] {
        std::vector<std::shared_ptr<IWSSession>> in;
        for (int i = 0; i < 300; ++i) {
            const std::string tag = "c" + std::to_string(1 + i % kConferences);
            auto s = std::make_shared<RecordingSession>();
            if (conferences_.TryAddClient(Processor::ConferenceKey::Tag(tag), 1005, s, 0, 0, false,
                                          false, false)) {
                in.push_back(s);
            }
            // Every third round the session seated longest leaves. Only the tag just joined is
            // told below, so the count of the conference he left reaches the lists with a later
            // round for its tag or with the final ChangedAll.
            if (i % 3 == 0 && !in.empty()) {
                for (const std::string& t : conferences_.GetConnectedClientConferenceTags(in[0]))
                    conferences_.DeleteClient(Processor::ConferenceKey::Tag(t), in[0]);
                in.erase(in.begin());
            }
            refresher_->ParticipantsChanged(tag);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
            const int64_t id = 1 + i % kConferences;
            // Both id and kind of edit follow i, and 8 is a multiple of 4, so a conference meets
            // the same kind each time: i = 9 gives id 2 and the delete, i = 11 gives id 4 and the
            // name 'N11'.
            const std::string sql =
                i % 4 == 0 ? "update conference_clients set grants = grants + 1 where "
                             "conference_id = " + std::to_string(id)
                : i % 4 == 1 ? "delete from conference_clients where client_id = 1004 and "
                               "conference_id = " + std::to_string(id)
                : i % 4 == 2 ? "insert or ignore into conference_clients (conference_id, "
                               "client_id, rank, grants) values (" + std::to_string(id) +
                                   ", 1004, 9, 0)"
                             : "update conferences set name = 'N" + std::to_string(i) +
                                   "' where id = " + std::to_string(id);
            Sql(main_, sql);
            // Told after the write: a worker told first could read the old row and take it for the
            // new one.
            refresher_->Changed(id);
        }
        Sql(main_, "update conferences set deleted = 1 where id = 2");
        refresher_->Changed(2);
    });
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    // The logon lists are stopped only after the two changing threads have ended, so they race the
    // changes to the last.
    done = true;
    threads[0].join();
    refresher_->ChangedAll();  // whatever a race left, the last pass reads it all

    for (int u = 0; u < kUsers; ++u) {
        SCOPED_TRACE(1001 + u);
        const std::map<int64_t, json> now = AsItStands(1001 + u);
        EXPECT_EQ(now.count(2), 0u);
        // User 1005 has been seated in conferences by the thread above, but taking part does not
        // make him a stored member, so his list stays empty.
        EXPECT_EQ(now.empty(), u >= 4) << "users 1005 and 1006 see none";
        // Applied in order, what the client got ends as the list now.
        EXPECT_TRUE(clients[u]->WaitFor(
            [&](const std::vector<std::string>& w) { return Shown(w) == now; }, kWait))
            << json(Shown(clients[u]->Written())).dump() << "\n" << json(now).dump();
    }
    const ConferenceListRefresher::Sent sent = refresher_->Totals();
    // Both counters must have moved, or the equality above would have tested whole lists or
    // changes alone.
    EXPECT_GT(sent.changes, 0u);
    EXPECT_GT(sent.lists, 0u);
}

}  // namespace
