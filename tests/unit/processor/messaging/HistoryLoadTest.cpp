/*
 * Checks what a user gets when loading chat history: single pages with a cursor, full and
 * synchronising loads, the latest message of each chat, and the total shown with a page. Tests
 * write rows straight into the SQLite table to set times and states exactly, then send a request
 * through the core and read the recorded answer. The totals are kept in tables of their own by
 * triggers, so the later tests compare them with a fresh count over the rows, rebuild them for an
 * older database, and inspect the query plan to see that pages use indexes.
 */
#include "processor/messaging/IMManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MessagingFixture.h"
#include "common/db/connection.h"
#include "processor/messaging/HistoryLoad.h"

namespace {

using mvtest::kAlice;
using mvtest::kBob;
using mvtest::kCarol;
using mvtest::One;
using mvtest::Sql;
using nlohmann::json;

class HistoryLoadTest : public mvtest::MessagingFixture {
protected:
    // Stores a row as an older client or another server would have left it.
    void Row(const std::string& guid, int64_t dt, int64_t sender, int64_t subscriber,
             const std::string& tag, int status, int type = 1) {
        // The file named by path_ while no core runs.
        Sql(path_.empty() ? History() : path_,
            "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
                       "conference_tag, text_value, status) values ('" + guid + "', " +
                           std::to_string(dt) + ", " + std::to_string(type) + ", " +
                           std::to_string(sender) + ", " + std::to_string(sender) + ", " +
                           std::to_string(subscriber) + ", '" + tag + "', 'text " + guid + "', " +
                           std::to_string(status) + ")");
    }

    // The answer to one load: its messages and its page object (null when there is none), or
    // nothing at all (a null answer).
    json Load(const std::shared_ptr<mvtest::RecordingSession>& s,
              const Proto::LOAD_MESSAGES::Command& r) {
        // Throws away earlier frames, since a message delivered before the load could be taken for
        // its answer.
        s->Take();
        core_->LoadMessages(s, r);
        const auto frames = s->Take();
        for (const auto& f : frames) {
            auto doc = json::parse(f);
            // An answer holds the messages and at most the page object beside them; frames with
            // more keys are passed over.
            if (doc.contains("delivery_messages") && doc.size() <= 2) return doc;
        }
        // Callers test is_object() first, so a load without an answer fails there and not while
        // indexing.
        return nullptr;
    }

    // Empty while a core runs, and Row then asks History() for the file. It is set for the stretch
    // between stopping one core and starting the next.
    std::string path_;

    // Builds a page request. A private chat has a contact and an empty tag, a conference has
    // contact 0 and its tag. A before_dt of 0 asks for the newest page. The request id is fixed,
    // so tests can look for it in the answer.
    static Proto::LOAD_MESSAGES::Command Page(int64_t contact, const std::string& tag,
                                              uint32_t limit, uint64_t beforeDt = 0,
                                              const std::string& beforeGuid = "") {
        Proto::LOAD_MESSAGES::Command r;
        r.contact_id = contact;
        r.conference_tag = tag;
        r.limit = limit;
        r.before_dt = beforeDt;
        r.before_guid = beforeGuid;
        r.request_id = "req";
        return r;
    }
};

TEST_F(HistoryLoadTest, PagesWalkTheChatWithoutGapsOrRepeats) {
    // 25 messages over 5 seconds in both directions, five sharing each time, plus other chats.
    for (int i = 0; i < 25; ++i) {
        const bool mine = i % 2 == 0;
        // Integer division puts five rows on each time from 1000 to 1004, with guids "pa" to "py".
        // Row 7, for example, is "ph" at 1001, sent by Bob.
        Row("p" + std::string(1, static_cast<char>('a' + i)), 1000 + i / 5, mine ? kAlice : kBob,
            mine ? kBob : kAlice, "", 3);
    }
    Row("other-chat", 1002, kAlice, kCarol, "", 3);
    // Older than the 25 messages, so this row and the reaction close the last page. Pages carry
    // both although the total leaves them out.
    Row("deleted", 999, kAlice, kBob, "", 6);
    Row("reaction", 999, kBob, kAlice, "", 3, 14);
    auto alice = Online(kAlice);
    std::vector<std::string> seen;
    uint64_t beforeDt = 0;
    std::string beforeGuid;
    // The chat has 27 rows to hand out, which at 4 a page makes six full pages and one of three.
    // The bound of 10 ends the loop should has_more never turn false.
    for (int page = 0; page < 10; ++page) {
        const json answer = Load(alice, Page(kBob, "", 4, beforeDt, beforeGuid));
        ASSERT_TRUE(answer.is_object());
        const json& list = answer["delivery_messages"];
        const json& info = answer["history_page"];
        EXPECT_EQ(info["chat_key"], "dm:1002");
        EXPECT_EQ(info["total_count"], 25);  // neither the deletion nor the reaction
        EXPECT_EQ(info["count"], list.size());
        // Oldest first within a page.
        for (size_t i = 0; i < list.size(); ++i) seen.push_back(list[list.size() - 1 - i]["guid"]);
        if (!info["has_more"].get<bool>()) break;
        // Checked after the break, because the last page may be short.
        EXPECT_EQ(list.size(), 4u);
        // The cursor is the oldest row of the page, by time and guid together. The first page ends
        // at "pv" in second 1004, and "pu" shares that time: a cursor of the time alone could not
        // tell which of the five were already sent.
        beforeDt = list[0]["dt"];
        beforeGuid = list[0]["guid"];
    }
    std::vector<std::string> expected;
    // Newest first: later seconds first, and within a second the larger guids.
    for (int second = 4; second >= 0; --second) {
        for (int k = 4; k >= 0; --k)
            expected.push_back("p" + std::string(1, static_cast<char>('a' + second * 5 + k)));
    }
    expected.push_back("reaction");
    expected.push_back("deleted");
    // The reaction and the deletion sort by guid within dt 999: "reaction" > "deleted".
    EXPECT_EQ(seen, expected);
}

TEST_F(HistoryLoadTest, PageSizeIsCappedAndRefusedChatsAnswerAnEmptyPage) {
    for (int i = 0; i < 120; ++i) Row("m" + std::to_string(i), 1000 + i, kAlice, kBob, "", 3);
    // Alice is left out on purpose, which makes her request for this conference a refused one.
    Conference("room", {kBob});
    auto alice = Online(kAlice);
    struct Case {
        const char* name;
        Proto::LOAD_MESSAGES::Command request;
        size_t count;
        bool more;
        const char* key;
    };
    // The limit of 250 is lowered to 100, and with 120 rows stored more remain. The refused
    // requests still get a page with their request id, holding no messages. The key names the chat
    // asked for even when it is refused, but is empty when a contact and a conference are both
    // given.
    const Case kCases[] = {
        {"limit above 100", Page(kBob, "", 250), 100, true, "dm:1002"},
        {"chat with oneself", Page(kAlice, "", 10), 0, false, "dm:1001"},
        {"conference of which the user is no member", Page(0, "room", 10), 0, false, "conf:room"},
        {"both a contact and a conference", Page(kBob, "room", 10), 0, false, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const json answer = Load(alice, c.request);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["delivery_messages"].size(), c.count);
        EXPECT_EQ(answer["history_page"]["has_more"], c.more);
        EXPECT_EQ(answer["history_page"]["chat_key"], c.key);
        EXPECT_EQ(answer["history_page"]["request_id"], "req");
        if (c.count == 0) {
            EXPECT_EQ(answer["history_page"]["total_count"], 0);
        }
    }
}

TEST_F(HistoryLoadTest, OnlyTheRecipientsLoadMarksDeliveredAndTheSendTimeStays) {
    // Status 2 is what a message has while its recipient has not been reached.
    Row("waiting", 1234, kAlice, kBob, "", 2);
    auto alice = Online(kAlice);
    // The sender reads its own history: nothing is delivered.
    Proto::LOAD_MESSAGES::Command all;
    const json own = Load(alice, all);
    ASSERT_TRUE(own.is_object());
    EXPECT_EQ(own["delivery_messages"][0]["status"], 3);  // reported at least 3
    // The answer's 3 is not written back: the row still has 2 after the sender's own load.
    EXPECT_EQ(One(History(), "select status || '|' || dt from messages where guid = 'waiting'"),
              "2|1234");
    // The recipient's load delivers it, keeps its time, and tells the sender.
    auto bob = Online(kBob);
    // Clears Alice's frames, among them the answer to her own load, so that the notice counted
    // below comes from Bob's load.
    alice->Take();
    const json got = Load(bob, all);
    ASSERT_TRUE(got.is_object());
    EXPECT_EQ(got["delivery_messages"][0]["subscriber_id"], kAlice);
    EXPECT_EQ(One(History(), "select status || '|' || dt from messages where guid = 'waiting'"),
              "3|1234");
    const auto notices = Delivered(*alice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["guid"], "waiting");
    EXPECT_EQ(notices[0]["status"], 3);
    // The notice repeats the time of sending, not the time of the load.
    EXPECT_EQ(notices[0]["dt"], 1234);
}

TEST_F(HistoryLoadTest, ConferenceTagsAreValuesNotStatementText) {
    // Pasted into a statement, the single quote would end the literal and the rest would change
    // the condition. Bob would then see "q2" from a conference he does not belong to, or the
    // statement would fail.
    const std::string tag = "it's \"quoted\") or 1=1 --";
    Conference(tag, {kAlice, kBob});
    Conference("plain", {kAlice});
    auto bob = Online(kBob);
    auto alice = Online(kAlice);
    Send(alice, {InConference("q1", tag, "in the quoted room"),
                 InConference("q2", "plain", "bob is not here")});
    Proto::LOAD_MESSAGES::Command all;
    const json full = Load(bob, all);
    ASSERT_TRUE(full.is_object());
    ASSERT_EQ(full["delivery_messages"].size(), 1u);
    EXPECT_EQ(full["delivery_messages"][0]["conference_tag"], tag);
    // The same tag is tried through three kinds of load in turn: the full one above, a page, and
    // the synchronising one below.
    const json page = Load(bob, Page(0, tag, 10));
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["history_page"]["total_count"], 1);
    const json sync = Load(bob, Proto::LOAD_MESSAGES::Command(1));
    ASSERT_TRUE(sync.is_object());
    EXPECT_EQ(sync["delivery_messages"].size(), 1u);
}

TEST_F(HistoryLoadTest, LatestPerChatKeepsTheNewestShownMessageOfEachChat) {
    Conference("room", {kAlice, kBob});
    // In the chat with Bob, "new-bob" wins although Alice sent it herself. "deleted-bob" is newer
    // at 1002 but deleted, so it neither appears nor hides the chat.
    Row("old-bob", 1000, kBob, kAlice, "", 3);
    Row("new-bob", 1001, kAlice, kBob, "", 3);
    Row("deleted-bob", 1002, kBob, kAlice, "", 6);
    Row("carol", 1000, kCarol, kAlice, "", 3);
    Row("room-old", 1000, kBob, 0, "room", 3);
    Row("room-new", 1003, kBob, 0, "room", 3);
    auto alice = Online(kAlice);
    Proto::LOAD_MESSAGES::Command r;
    r.latest_per_chat = 1;
    const json answer = Load(alice, r);
    ASSERT_TRUE(answer.is_object());
    // A set, since the order of the chats is not part of this check.
    std::set<std::string> guids;
    for (const auto& m : answer["delivery_messages"]) guids.insert(m["guid"]);
    EXPECT_EQ(guids, (std::set<std::string>{"new-bob", "carol", "room-new"}));
}

TEST_F(HistoryLoadTest, EmptySynchronisingLoadSendsNothing) {
    auto alice = Online(kAlice);
    alice->Take();
    // Calls the core directly and checks the raw frames, as silence is the expected outcome. A
    // page request differs: it is answered even when the page is empty.
    core_->LoadMessages(alice, Proto::LOAD_MESSAGES::Command(5));
    EXPECT_TRUE(alice->Take().empty());
}

}  // namespace

// The totals a page shows, for Alice: of her chat with Bob and of the conference "room".
struct Totals {
    int64_t dm = 0;
    int64_t room = 0;
    // Lets the checks compare both totals at once.
    bool operator==(const Totals&) const = default;
};

// Adds two independent ways to get the same pair of numbers: Shown asks the core for a page of
// each chat, while Counted goes over the rows with SQL. The tests demand that both agree.
class ChatTotalsTest : public HistoryLoadTest {
protected:
    Totals Shown(const std::shared_ptr<mvtest::RecordingSession>& alice) {
        Totals t;
        const json dm = Load(alice, Page(kBob, "", 10));
        const json room = Load(alice, Page(0, "room", 10));
        // Not a fatal check, because those need a function returning void. The conditions below
        // therefore test each answer again, and a missing one leaves its total at 0.
        EXPECT_TRUE(dm.is_object() && room.is_object());
        if (dm.is_object()) t.dm = dm["history_page"]["total_count"].get<int64_t>();
        if (room.is_object()) t.room = room["history_page"]["total_count"].get<int64_t>();
        return t;
    }
    // The same totals counted over the stored rows.
    Totals Counted() {
        // A private chat covers both directions between the two users. Deleted rows (status 6) and
        // reactions (type 14) are left out, as they are from the totals a page shows.
        return {std::stoll(One(History(),
                               "select count(*) from messages where ((sender_id = 1001 and "
                               "subscriber_id = 1002) or (sender_id = 1002 and subscriber_id = "
                               "1001)) and status != 6 and type != 14")),
                std::stoll(One(History(),
                               "select count(*) from messages where conference_tag = 'room' and "
                               "status != 6 and type != 14"))};
    }
    // A change to a message already stored under the guid. For a conference the recipient is 0 and
    // the tag names the room.
    static Proto::Message Status(const std::string& guid, int64_t to, Proto::MessageStatus s,
                                 const std::string& tag = "") {
        Proto::Message m = Text(guid, to, "changed", s);
        m.conference_tag = tag;
        return m;
    }
};

TEST_F(ChatTotalsTest, TotalsFollowEveryWriteOfTheChatsMessages) {
    Conference("room", {kAlice, kBob});
    auto alice = Online(kAlice);
    auto bob = Online(kBob);
    auto carol = Online(kCarol);
    using S = Proto::MessageStatus;
    struct Step {
        const char* what;
        std::function<void()> write;
        Totals expected;
    };
    // Each step starts from the rows the earlier ones left, and its expected pair is the total
    // after it, not the difference. Inserting a step means adjusting the pairs that follow.
    const std::vector<Step> steps = {
        {"sent both ways",
         [&] {
             Send(alice, {Text("a1", kBob, "hi"), Text("a2", kBob, "there")});
             Send(bob, {Text("b1", kAlice, "hello")});
         },
         {3, 0}},
        {"another chat and a conference",
         [&] {
             // Carol's message reaches Alice but belongs to another pair of users, so the private
             // total stays at 3 while the conference gains 2.
             Send(carol, {Text("c1", kAlice, "not this chat")});
             Send(alice, {InConference("r1", "room", "all"), InConference("r2", "room", "of us")});
         },
         {3, 2}},
        {"rows left by an older client: one deleted, one reaction",
         [&] {
             // These rows bypass the core, so the totals can follow them only because triggers on
             // the table do the counting. Of the four, "old" and "old-room" count, which gives 4
             // and 3.
             Row("old", 900, kBob, kAlice, "", 3);
             Row("old-deleted", 901, kAlice, kBob, "", 6);
             Row("old-reaction", 902, kBob, kAlice, "", 3, 14);
             Row("old-room", 903, kBob, 0, "room", 3);
         },
         {4, 3}},
        {"read receipts and edits change no total",
         [&] {
             Send(bob, {Status("a1", kAlice, S::Read)});
             Send(alice, {Status("a2", kBob, S::Edited), Status("r1", 0, S::Edited, "room")});
         },
         {4, 3}},
        {"deleted by their authors",
         [&] {
             // A deletion keeps the row and changes its status, so the count has to fall on an
             // update: 4 to 3 and 3 to 2. The next step repeats it for "a1", which must not be
             // subtracted twice.
             Send(alice, {Status("a1", kBob, S::Deleted), Status("r2", 0, S::Deleted, "room")});
         },
         {3, 2}},
        {"deleting again changes nothing",
         [&] { Send(alice, {Status("a1", kBob, S::Deleted)}); },
         {3, 2}},
        {"a re-send that turns a message into a reaction",
         [&] {
             // Bob sends under his existing guid with another type. "b1" stays in the table but
             // stops counting, which leaves "a2" and "old".
             Proto::Message m = Text("b1", kAlice, "{}");
             m.type = Proto::MessageType::Reaction;
             Send(bob, {m});
         },
         {2, 2}},
        {"rows removed from the table",
         [&] {
             // "old-deleted" no longer counted, so its removal must not lower the total again, and
             // "c1" belongs to another chat. What remains is "a2" and "r1".
             Sql(History(), "delete from messages where guid in ('old', 'old-deleted', "
                            "'old-room', 'c1')");
         },
         {1, 1}},
        {"a row moved to another conference",
         [&] {
             // The row itself still counts, but for another conference, so an update has to take
             // it off the old tag.
             Sql(History(), "update messages set conference_tag = 'elsewhere' where guid = 'r1'");
         },
         {1, 0}},
    };
    for (const auto& step : steps) {
        step.write();
        // Compares the step's expectation with the rows first. When this holds and the next check
        // fails, the kept totals have drifted from the table.
        EXPECT_EQ(Counted(), step.expected) << step.what;
        EXPECT_EQ(Shown(alice), step.expected) << step.what;
    }
}

TEST_F(ChatTotalsTest, AnOlderDatabaseGetsItsTotalsAtStart) {
    // The rows of a database written before the totals were kept: the counts' tables and
    // triggers are not there while they are written.
    const std::string history = History();
    core_.reset();
    // The triggers go before the tables, so that no insert below meets a trigger whose table no
    // longer exists.
    for (const char* drop :
         {"drop trigger messages_count_insert", "drop trigger messages_count_delete",
          "drop trigger messages_count_update", "drop table message_counts_private",
          "drop table message_counts_conference"}) {
        Sql(history, drop);
    }
    path_ = history;
    // Odd rows come from Alice and even ones from Bob; both directions have to end up in one total
    // of 7.
    for (int i = 0; i < 7; ++i) Row("dm" + std::to_string(i), 1000 + i, i % 2 ? kAlice : kBob,
                                    i % 2 ? kBob : kAlice, "", 3);
    // The first count at start must skip this row and the reaction, just as the triggers do.
    Row("dm-deleted", 999, kAlice, kBob, "", 6);
    Row("dm-reaction", 999, kBob, kAlice, "", 3, 14);
    for (int i = 0; i < 4; ++i) Row("room" + std::to_string(i), 1000 + i, kBob, 0, "room", 3);
    Row("other", 1000, kAlice, kCarol, "", 3);

    // Hands the choice of file back to History() before the new core starts.
    path_.clear();
    SetUp();  // a new core on the same files, with the users of the test
    // Alice has to be a member to be shown the conference's total; its rows were stored before the
    // conference existed here.
    Conference("room", {kAlice, kBob});
    auto alice = Online(kAlice);
    EXPECT_EQ(Shown(alice), (Totals{7, 4}));
    // One row serves both directions of a private chat, with the smaller user id as low_id: 1001
    // for Alice and 1003 for Carol.
    EXPECT_EQ(One(History(), "select n from message_counts_private where low_id = 1001 and "
                             "high_id = 1003"),
              "1");
    // From then on the totals follow the writes.
    Send(alice, {Text("new", kBob, "after the start"), InConference("new-room", "room", "too")});
    EXPECT_EQ(Shown(alice), (Totals{8, 5}));
    EXPECT_EQ(Counted(), (Totals{8, 5}));
}

TEST_F(ChatTotalsTest, APageReadsItsIndexesAndOneTotalRow) {
    // Enough rows that the planner has a choice.
    for (int i = 0; i < 50; ++i) Row("m" + std::to_string(i), 1000 + i, kAlice, kBob, "", 3);
    for (int i = 0; i < 50; ++i) Row("r" + std::to_string(i), 1000 + i, kBob, 0, "room", 3);
    // Gathers statistics on the tables, so that the planner chooses by their real sizes.
    Sql(History(), "analyze");
    db::connection conn(db::dbms::sqlite, History());
    struct Case {
        const char* what;
        Proto::LOAD_MESSAGES::Command r;
        const char* total;  // the plan line of the total
    };
    // The cursor comes in three forms: none, time with guid, and time alone. The time 1030 lies
    // inside the stored range of 1000 to 1049. The total's plan line is the same for each, because
    // it does not depend on the cursor. The strings are SQLite's own wording of a plan, which may
    // change with the library.
    const std::vector<Case> cases = {
        {"private, newest", Page(kBob, "", 20),
         "SEARCH message_counts_private USING PRIMARY KEY (low_id=? AND high_id=?)"},
        {"private, after a cursor", Page(kBob, "", 20, 1030, "m30"),
         "SEARCH message_counts_private USING PRIMARY KEY (low_id=? AND high_id=?)"},
        {"private, after a time", Page(kBob, "", 20, 1030),
         "SEARCH message_counts_private USING PRIMARY KEY (low_id=? AND high_id=?)"},
        {"conference, newest", Page(0, "room", 20),
         "SEARCH message_counts_conference USING PRIMARY KEY (conference_tag=?)"},
        {"conference, after a cursor", Page(0, "room", 20, 1030, "r30"),
         "SEARCH message_counts_conference USING PRIMARY KEY (conference_tag=?)"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> plan = Processor::ExplainHistoryPage(conn, c.r, kAlice);
        // At least one line for the messages and one for the total. It also guards the call to
        // back() on an empty plan.
        ASSERT_GE(plan.size(), 2u) << c.what;
        EXPECT_EQ(plan.back(), c.total) << c.what;
        std::string all;
        for (const auto& line : plan) all += line + "\n";
        // Leaves out the last line, which belongs to the total and was compared above.
        for (size_t i = 0; i + 1 < plan.size(); ++i) {
            const std::string& line = plan[i];
            // Every read of the messages is a range of a covering index; nothing scans.
            EXPECT_EQ(line.rfind("SCAN messages", 0), std::string::npos) << c.what << "\n" << all;
            // Lines that do not mention the table, such as those for sorting, are let through. A
            // covering index holds all columns the read needs, so the table's rows are not looked
            // up.
            if (line.find("messages") != std::string::npos) {
                EXPECT_NE(line.find("USING COVERING INDEX idx_messages_"), std::string::npos)
                    << c.what << "\n" << all;
            }
        }
        // The loop would also pass a plan that never mentions the messages, so one indexed search
        // of them is required here.
        EXPECT_NE(all.find("SEARCH messages USING COVERING INDEX"), std::string::npos) << all;
    }
}
