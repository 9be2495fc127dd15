// The conference list snapshot over a real main database (made by the product's migration) and
// a real conference registry: what each user's whole list shows, and which conferences a
// change shows each user again, and in which form.
#include "processor/conference/ConferenceListSnapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Logger.h"
#include "common/db/connection.h"
#include "processor/core/MainDbMigration.h"
#include "processor/registry/ConferenceContainer.h"
#include "support/DbTestUtil.h"
#include "support/LogCapture.h"
#include "support/RecordingSession.h"
#include "support/TempDir.h"

namespace {

using nlohmann::json;
using Processor::ConferenceListSnapshot;
using mvtest::Sql;

constexpr int64_t kAlice = 1001, kBob = 1002, kCarol = 1003, kDan = 1004;
constexpr int64_t kClosed = 7, kOpen = 8;
// Fixed, not read from the clock, so that the entry stored for 1700003600, one hour later, is
// still to come in every run.
constexpr int64_t kNow = 1700000000;  // a Tuesday

// What is shown has several sources, each with its own call that takes it in: rows through Reload
// or ReloadAll, participants in conferences_ through Recount, the online set and the time through
// RefreshPresence. A test alters a source, makes the call and reads the frames. The members are
// built in the order they are declared, so dir_ comes before main_, main_ before conn_ and error_
// before snapshot_.
class ConferenceListSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Processor::MainDbMigration(main_, system_, error_).Run());
        Sql(main_,
            "insert into clients (id, name, login, password, number, grants, type) values "
            "(1001, 'Alice', 'alice', 'x', 1, 1, 1), (1002, 'Bob', 'bob', 'x', 2, 1, 1), "
            "(1003, 'Carol', 'carol', 'x', 3, 0, 1), (1004, 'Dan', 'dan', 'x', 4, 0, 1)");
        // Alice founds "closed" (Bob and Carol its members) and "open" (no member).
        Sql(main_,
            "insert into conferences (id, founder_id, name, tag, descr, type, grants, "
            "creation_time) values (7, 1001, 'Closed', 'closed', '', 0, 0, 0), "
            "(8, 1001, 'Open', 'open', '', 0, 0, 0)");
        // The ranks put Bob before Carol; the tests below count on that order when they read
        // members[0] and members[1].
        Sql(main_,
            "insert into conference_clients (conference_id, client_id, rank, grants) values "
            "(7, 1002, 1, 8192), (7, 1003, 2, 8192)");
        Sql(main_,
            "insert into conference_scheduler (conference_id, schedule_time, weak_days, "
            "time_limit) values (7, 1700003600, 0, 3600)");
        conferences_.AddConference("closed", kClosed, "Closed", "", Proto::ConferenceType::Undefined,
                                   kAlice, 0, false);
        conferences_.AddConference("open", kOpen, "Open", "", Proto::ConferenceType::Undefined,
                                   kAlice, 0, false);
        // The first load is the state that later changes are measured against, so its own changes
        // are dropped; the log text is printed if a conference is missing from it.
        snapshot_.ReloadAll(conn_, Live());
        ASSERT_EQ(snapshot_.Size(), 2u) << logs_.Text();
    }

    ConferenceListSnapshot::Live Live(int64_t now = kNow) {
        return {conferences_, online_, now, ConferenceListSnapshot::NextLocalMidnight(now)};
    }

    // The conferences of a frame by id.
    static std::map<int64_t, json> ById(const std::string& frame) {
        std::map<int64_t, json> out;
        // An empty frame means there is nothing to send to the user; json::parse would throw on
        // it.
        if (frame.empty()) return out;
        const json parsed = json::parse(frame);
        for (const json& c : parsed.at("conferences_list")) out[c["id"]] = c;
        return out;
    }

    // Seats a participant (a session of its own) in a conference.
    void Seat(const std::string& tag, int64_t user) {
        seated_.push_back(std::make_shared<mvtest::RecordingSession>());
        ASSERT_TRUE(conferences_.TryAddClient(Processor::ConferenceKey::Tag(tag), user,
                                              seated_.back(), 0, 0, false, false, false));
    }

    mvtest::LogCapture logs_;
    mvtest::TempDir dir_;
    std::string main_ = dir_.File("main.db");
    std::shared_ptr<spdlog::logger> system_ = Common::GetLogger(Common::kSystemLogger);
    std::shared_ptr<spdlog::logger> error_ = Common::GetLogger(Common::kErrorLogger);
    db::connection conn_{db::dbms::sqlite, main_};
    Processor::ConferenceContainer conferences_;
    std::unordered_set<int64_t> online_{kBob};
    std::vector<std::shared_ptr<IWSSession>> seated_;
    ConferenceListSnapshot snapshot_{*error_};
};

TEST_F(ConferenceListSnapshotTest, EachUserSeesEveryConferenceInHisForm) {
    Seat("closed", kBob);
    // Bob's seat is in the registry; the count of 1 expected below gets into the snapshot by this
    // Recount.
    snapshot_.Recount({"closed"}, Live());
    struct Case {
        int64_t user;
        bool deleted;      // of "closed"
        bool connect;      // connect_members of "closed"
        size_t members;    // of "closed"
        int participants;  // of "closed"
        bool tagShown;     // of "closed"
    };
    const Case kCases[] = {
        {kAlice, false, true, 2, 1, true},
        {kBob, false, false, 2, 1, true},
        {kDan, true, false, 0, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.user);
        const std::map<int64_t, json> list = ById(snapshot_.Render(c.user));
        // Dan is no member of "closed", yet his whole list holds it too, marked deleted, with no
        // members, a count of 0 and no tag.
        ASSERT_EQ(list.size(), 2u);
        const json& k = list.at(kClosed);
        EXPECT_EQ(k.value("deleted", 0), c.deleted ? 1 : 0);
        EXPECT_EQ(k.value("connect_members", 0), c.connect ? 1 : 0);
        // Read without a default from a const object, where nlohmann needs the key to exist, so
        // the outsider's form must carry members and participants_count too.
        EXPECT_EQ(k["members"].size(), c.members);
        EXPECT_EQ(k["participants_count"], c.participants);
        EXPECT_EQ(k.contains("tag"), c.tagShown);
        EXPECT_EQ(k["schedule_soon_time"], 1700003600) << "the one-time entry still to come";
        // The open conference names its tag to everybody: anybody may join it.
        EXPECT_EQ(list.at(kOpen)["tag"], "open");
    }
    const json members = ById(snapshot_.Render(kBob)).at(kClosed)["members"];
    EXPECT_EQ(members[0]["login"], "bob");
    EXPECT_EQ(members[0]["state"], 2) << "logged on";
    EXPECT_EQ(members[1]["state"], 1);
}

TEST_F(ConferenceListSnapshotTest, AChangeReachesWhomItShowsDifferently) {
    // What each user is sent after one change: the forms of "closed" (f founder, m member,
    // o outsider, d deletion) or nothing ("").
    struct Case {
        const char* name;
        std::function<ConferenceListSnapshot::Changes()> change;
        std::map<int64_t, std::string> sent;
    };
    const auto reload = [&] { return snapshot_.Reload(conn_, {kClosed}, Live()); };
    // The cases run in order on one snapshot, and each starts from what the one before left: Carol
    // is removed before the deletion and so hears nothing of it, while Dan, added earlier, does.
    const Case kCases[] = {
        {"a participant comes",
         [&] {
             // Carol is a stored member already, so this moves the count alone, which Dan's form
             // leaves at 0; he is sent nothing.
             Seat("closed", kCarol);
             return snapshot_.Recount({"closed"}, Live());
         },
         {{kAlice, "f"}, {kBob, "m"}, {kCarol, "m"}, {kDan, ""}}},
        {"nothing changed", [&] { return snapshot_.Recount({"closed", "gone"}, Live()); }, {}},
        {"renamed",
         [&] {
             Sql(main_, "update conferences set name = 'Renamed' where id = 7");
             return reload();
         },
         {{kAlice, "f"}, {kBob, "m"}, {kCarol, "m"}, {kDan, "o"}}},
        {"a member added",
         [&] {
             Sql(main_,
                 "insert into conference_clients (conference_id, client_id, rank, grants) values "
                 "(7, 1004, 3, 8192)");
             // Dan goes from outsider to member, and the others are sent the conference again
             // because its member list grew.
             return reload();
         },
         {{kAlice, "f"}, {kBob, "m"}, {kCarol, "m"}, {kDan, "m"}}},
        {"a member removed",
         [&] {
             Sql(main_, "delete from conference_clients where conference_id = 7 and client_id = "
                        "1003");
             // Carol's entry turns into the outsider's, whose deleted mark tells her client to
             // stop showing the conference.
             return reload();
         },
         {{kAlice, "f"}, {kBob, "m"}, {kCarol, "o"}, {kDan, "m"}}},
        {"deleted",
         [&] {
             Sql(main_, "update conferences set deleted = 1 where id = 7");
             // Those who were shown the conference get a deletion. Carol already has it marked
             // deleted, so nothing changes for her.
             return reload();
         },
         {{kAlice, "d"}, {kBob, "d"}, {kCarol, ""}, {kDan, "d"}}},
        {"made again",
         [&] {
             Sql(main_, "update conferences set deleted = null where id = 7");
             return reload();
         },
         {{kAlice, "f"}, {kBob, "m"}, {kCarol, "o"}, {kDan, "m"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ConferenceListSnapshot::Changes changes = c.change();
        for (const int64_t user : {kAlice, kBob, kCarol, kDan}) {
            SCOPED_TRACE(user);
            const std::map<int64_t, json> sent =
                ById(ConferenceListSnapshot::RenderChanges(user, changes));
            const auto want = c.sent.find(user);
            const std::string form = want == c.sent.end() ? "" : want->second;
            if (form.empty()) {
                EXPECT_TRUE(sent.empty());
                continue;
            }
            ASSERT_EQ(sent.size(), 1u) << "only the conference that changed";
            const json& k = sent.at(kClosed);
            // The form is the one the user's whole list holds now, or the deletion.
            const std::map<int64_t, json> whole = ById(snapshot_.Render(user));
            if (form == "d") {
                EXPECT_EQ(k.value("deleted", 0), 1);
                // A deletion and the outsider's form both carry deleted 1; what tells them apart
                // is the whole list, which has dropped the one and still holds the other.
                EXPECT_EQ(whole.count(kClosed), 0u);
                continue;
            }
            // Equal in all fields: a client puts the entry in place of its old one, so a change
            // must not send only the part that differs.
            EXPECT_EQ(k, whole.at(kClosed));
            EXPECT_EQ(k.value("connect_members", 0), form == "f" ? 1 : 0);
            EXPECT_EQ(k.value("deleted", 0), form == "o" ? 1 : 0);
        }
    }
}

TEST_F(ConferenceListSnapshotTest, PresenceAndNextStartAreWorkedOutAgainWithoutAChange) {
    online_.insert(kCarol);
    // The same time goes to the Recount below, so that the next start does not move again in
    // between.
    const int64_t later = 1700003600 + 10;  // the one-time start has passed
    snapshot_.RefreshPresence(Live(later));
    const json k = ById(snapshot_.Render(kBob)).at(kClosed);
    EXPECT_EQ(k["members"][1]["state"], 2) << "Carol logged on";
    EXPECT_EQ(k.value("schedule_soon_time", 0), 0) << "nothing left to come (left out)";
    // Shown silently: the next count reports the participants only.
    Seat("closed", kBob);
    const ConferenceListSnapshot::Changes changes = snapshot_.Recount({"closed"}, Live(later));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].memberChanged);
    // Outsiders are shown the next start as well, so a passed start still waiting to be reported
    // would have set this flag.
    EXPECT_FALSE(changes[0].outsiderChanged) << "outsiders see no participants";
}

TEST_F(ConferenceListSnapshotTest, WhatCannotBeReadStaysAsShown) {
    // With the member table renamed the read fails while the conferences table can still be read,
    // so a half-read conference must not replace the one shown.
    Sql(main_, "alter table conference_clients rename to conference_clients_gone");
    // No changes, instead of a list of deletions: a failed read must not look like conferences
    // that are gone.
    EXPECT_TRUE(snapshot_.Reload(conn_, {kClosed}, Live()).empty());
    EXPECT_TRUE(snapshot_.ReloadAll(conn_, Live()).empty());
    EXPECT_EQ(ById(snapshot_.Render(kBob)).at(kClosed)["members"].size(), 2u);
    EXPECT_NE(logs_.Text().find("could not be read"), std::string::npos);
}

TEST_F(ConferenceListSnapshotTest, AWholeReadReportsWhatChangedSinceTheLast) {
    Sql(main_, "update conferences set name = 'Renamed' where id = 8");
    // Bob's name is in no conference row, but "closed" lists him as a member, so it counts as
    // changed; "open" changed by its own name.
    Sql(main_, "update clients set name = 'Robert' where id = 1002");
    const ConferenceListSnapshot::Changes changes = snapshot_.ReloadAll(conn_, Live());
    std::vector<int64_t> ids;
    for (const auto& c : changes) ids.push_back(c.id);
    // Vectors are compared in order, so this asks for 7 before 8.
    EXPECT_EQ(ids, (std::vector<int64_t>{kClosed, kOpen}));
    EXPECT_EQ(ById(snapshot_.Render(kBob)).at(kClosed)["members"][0]["name"], "Robert");
}

}  // namespace
