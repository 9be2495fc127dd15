/*
 * Runs the recording index against real SQLite files. A job event carrying an artifact goes in, is
 * checked against the held job and the stored objects it names, and comes out as a row in
 * records.db, a new scope on those objects in storage.db, and a call to the ready handler. The
 * fixture's maps and vectors stand in for the job manager and the handler's receiver, and captured
 * log text tells refusals from silent skips. Paths must be set and EnsureDatabase() run before
 * events are indexed. Later tests cover the start-up repair and the archive listing.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/can/RecordingIndex.h"
#include "processor/content/ContentService.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SpeakerRule.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace Processor {
namespace {

using nlohmann::json;

// The recorder owns the fixture's objects and is also the user of the held jobs. An artifact is
// accepted if its objects belong to that user and are no older than the job's start.
constexpr int64_t kRecorder = 50;
constexpr int64_t kJobStart = 1000;  // Unix seconds
constexpr int64_t kRoom = 11;        // the conference "room-1" the jobs were made for

// A records.db and a storage.db (made by the stored-content service itself) in a folder of their
// own, an index over them, the live conferences, and the recording jobs a worker-node manager
// would hold.
class RecordingIndexTest : public ::testing::Test {
protected:
    // The stored-content service has to create the blobs table before Blob() can insert into it,
    // and the index needs its own schema before a test uses it. The closing Take() drops the
    // start-up messages, so that tests can expect an empty log.
    void SetUp() override {
        jobs_["J1"] = {"recording.start", "room-1", 7, kRecorder, kJobStart, kRoom};
        // Differs from J1 in its job type alone, so a refusal of R1 comes from the type and not
        // from the conference, session or user.
        jobs_["R1"] = {"render", "room-1", 7, kRecorder, kJobStart, kRoom};
        ContentService content(nullptr, Storage(), dir_.File("history.db"), {},
                               spdlog::get("System"), spdlog::get("Error"));
        ASSERT_TRUE(content.EnsureDatabase());
        conferences_.AddConference("room-1", kRoom, "Room", "", Proto::ConferenceType::Undefined, 1,
                                   0, false);
        index_ = MakeIndex();
        // Keeps what the handler was given in two parallel vectors, so a test can check how often
        // it ran as well as where the recording was placed.
        index_->SetReadyHandler([this](const RecordingIndex::Indexed& r) {
            ready_.push_back(r.artifact);
            placed_.emplace_back(r.conference_tag, r.conference_id);
        });
        ASSERT_TRUE(index_->EnsureDatabase());
        // Created five seconds after the job's start, finished (state 1), owned by the recorder
        // and still scoped "upload": these meet the conditions for being claimed by J1. Artifact()
        // names b1 and b2, while b3 shows that an unnamed object is left alone.
        for (const char* id : {"b1", "b2", "b3"}) Blob(id, kRecorder, "upload", 1, kJobStart + 5);
        log_.Take();
    }

    // An index over the fixture's files and jobs, asking `conferences` (the fixture's by
    // default) which conferences are live.
    std::unique_ptr<RecordingIndex> MakeIndex(const ConferenceContainer* conferences = nullptr) {
        // The lookup captures the fixture and reads jobs_ at the time of the call, so a test may
        // change a job after the index was made. An unknown id gives nullopt, which the index
        // treats as a job that is not held.
        auto index = std::make_unique<RecordingIndex>(
            [this](const std::string& id) -> std::optional<RecordingIndex::HeldJob> {
                const auto it = jobs_.find(id);
                if (it == jobs_.end()) return std::nullopt;
                return it->second;
            },
            conferences ? conferences : &conferences_, spdlog::get("System"), spdlog::get("Error"));
        index->SetPaths(Records(), Storage());
        return index;
    }

    // The "db" subfolder does not exist at first, so the fixture's start also covers making the
    // folder.
    std::string Records() const { return dir_.File("db/records.db"); }
    std::string Storage() const { return dir_.File("storage.db"); }

    // An existing id is replaced. The creation time is also written as the update time, and a test
    // that wants to notice later writes sets its own marker.
    void Blob(const std::string& id, int64_t owner, const std::string& scope, int state,
              int64_t created) {
        db::connection conn(db::dbms::sqlite, Storage());
        ASSERT_TRUE(db::exec(conn,
                             "insert or replace into blobs (id, owner_id, scope, object_key, "
                             "state, created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?)",
                             id, owner, scope, "k/" + id, state, created, created));
    }
    // The result is dereferenced unchecked, so the object must exist.
    std::string ScopeOf(const std::string& id) {
        db::connection conn(db::dbms::sqlite, Storage());
        return *db::scalar<std::string>(conn, "select scope from blobs where id = ?", id);
    }
    int64_t Count(std::string_view sql) {
        db::connection conn(db::dbms::sqlite, Records());
        return *db::scalar<int64_t>(conn, sql);
    }
    void Exec(const std::string& path, std::string_view sql) {
        db::connection conn(db::dbms::sqlite, path);
        ASSERT_TRUE(db::exec(conn, sql));
    }

    // The given fields are merged over the default "recording" object, so a test names just what
    // differs. The files list mixes one usable entry, b2, with a string, a number and an empty id,
    // which the index has to pass over. Together with report_blob_id the artifact therefore names
    // b1 and b2.
    static json Artifact(json recording = json::object()) {
        json r = {{"job_id", "J1"},
                  {"conference_tag", "room-1"},
                  {"conference_session_id", 7},
                  {"status", "stopped"},
                  {"profile", "hd"},
                  {"started_at_ms", 100},
                  {"ended_at_ms", 900},
                  {"duration_ms", 800}};
        r.update(recording);
        return {{"schema", "meridvolta.recording.artifact.v1"},
                {"recording", r},
                {"report_blob_id", "b1"},
                {"report_url", "/api/storage/blobs/b1"},
                {"files", json::array({{{"blob_id", "b2"}}, "x", 3, {{"blob_id", ""}}})}};
    }
    // The job id here is the one on the event itself. The artifact carries its own in
    // recording.job_id, and the two can be set apart to test a mismatch.
    static std::string Event(const json& data, const std::string& status = "artifact_ready",
                             const std::string& job = "J1", const std::string& type = "job_event") {
        return json{{"type", type}, {"job_id", job}, {"status", status}, {"data", data}}.dump();
    }

    mvtest::LogCapture log_;
    mvtest::TempDir dir_;
    std::map<std::string, RecordingIndex::HeldJob> jobs_;
    ConferenceContainer conferences_;
    std::unique_ptr<RecordingIndex> index_;
    std::vector<std::string> ready_;
    std::vector<std::pair<std::string, int64_t>> placed_;  // (tag or key, conference id)
};

// Column 1 of SQLite's table_info is the column name. The whole list is compared in order, so a
// column added anywhere but at the end fails here as well as a missing one.
TEST_F(RecordingIndexTest, SchemaOnAnEmptyFolder) {
    std::vector<std::string> columns;
    {
        db::connection conn(db::dbms::sqlite, Records());
        db::query q(conn);
        q.prepare("pragma table_info(recordings)");
        while (q.step()) columns.push_back(q.get_string(1));
        ASSERT_TRUE(q.finish());
    }
    const std::vector<std::string> expected = {"id",
                                               "job_id",
                                               "conference_tag",
                                               "conference_session_id",
                                               "profile",
                                               "status",
                                               "started_at_ms",
                                               "ended_at_ms",
                                               "duration_ms",
                                               "output_dir",
                                               "report_blob_id",
                                               "report_url",
                                               "report_jsonl_blob_id",
                                               "report_jsonl_url",
                                               "manifest_blob_id",
                                               "manifest_url",
                                               "events_blob_id",
                                               "events_url",
                                               "artifact_json",
                                               "created_at",
                                               "updated_at",
                                               "conference_id"};
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(Count("select count(*) from sqlite_master where type = 'index' and name in "
                    "('recordings_job_idx', 'recordings_conference_idx', "
                    "'recordings_session_idx', 'recordings_updated_idx')"),
              4);
}

TEST_F(RecordingIndexTest, AnOlderFileGainsTheNewerColumnsAndKeepsItsRows) {
    const std::string old = dir_.File("old/records.db");
    std::filesystem::create_directories(dir_.File("old"));
    Exec(old,
         "create table recordings (id text not null primary key, job_id text not null default '', "
         "conference_tag text not null default '', artifact_json text not null default '{}', "
         "created_at integer not null default 0, updated_at integer not null default 0)");
    Exec(old, "insert into recordings (id, conference_tag) values ('old-1', 'room-1')");
    // No job lookup and no conferences are given, since setting up the schema asks for neither.
    RecordingIndex index({}, nullptr, spdlog::get("System"), spdlog::get("Error"));
    index.SetPaths(old, Storage());
    ASSERT_TRUE(index.EnsureDatabase());
    db::connection conn(db::dbms::sqlite, old);
    // One sum checks both added columns: in SQL it would be null if either were null, so 0 shows
    // that the old row received zeros.
    EXPECT_EQ(*db::scalar<int64_t>(conn,
                                   "select conference_session_id + conference_id from "
                                   "recordings where id = 'old-1' and conference_tag = 'room-1'"),
              0);
    // A second start finds the column and leaves the file alone.
    ASSERT_TRUE(index.EnsureDatabase());
    EXPECT_TRUE(log_.Contains("Records database is ready (path: " + old + ")"));
}

TEST_F(RecordingIndexTest, AFolderThatCannotBeMadeFailsTheStart) {
    // A plain file stands where the path needs a folder, so "file/sub" cannot be created on any
    // platform or with any rights.
    mvtest::WriteFile(dir_.File("file"), "x");
    RecordingIndex index({}, nullptr, spdlog::get("System"), spdlog::get("Error"));
    index.SetPaths(dir_.File("file/sub/records.db"), Storage());
    EXPECT_FALSE(index.EnsureDatabase());
    EXPECT_TRUE(log_.Contains("Can't create records database directory"));
}

TEST_F(RecordingIndexTest, AnArtifactIsIndexedOnceAndItsObjectsScopedWithTheRow) {
    const json data = Artifact();
    // J1 is held, its tag and session match, and both objects qualify, so this single event writes
    // the row, scopes b1 and b2, and calls the handler. The row's id is the job id, and the
    // artifact is stored as the same text that data.dump() gives.
    index_->IndexFromCanEvent(Event(data));
    ASSERT_EQ(Count("select count(*) from recordings"), 1) << log_.Text();
    {
        db::connection conn(db::dbms::sqlite, Records());
        db::query q(conn);
        q.prepare(
            "select id, job_id, conference_tag, conference_session_id, profile, status, "
            "started_at_ms, ended_at_ms, duration_ms, report_blob_id, report_url, "
            "artifact_json from recordings");
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.get_string(0), "J1");
        EXPECT_EQ(q.get_string(1), "J1");
        EXPECT_EQ(q.get_string(2), "room-1");
        EXPECT_EQ(q.get_int64(3), 7);
        EXPECT_EQ(q.get_string(4), "hd");
        EXPECT_EQ(q.get_string(5), "stopped");
        EXPECT_EQ(q.get_int64(6), 100);
        EXPECT_EQ(q.get_int64(7), 900);
        EXPECT_EQ(q.get_int64(8), 800);
        EXPECT_EQ(q.get_string(9), "b1");
        EXPECT_EQ(q.get_string(10), "/api/storage/blobs/b1");
        EXPECT_EQ(q.get_string(11), data.dump());
        (void)q.finish();
    }
    EXPECT_EQ(ScopeOf("b1"), "recording:room-1");
    EXPECT_EQ(ScopeOf("b2"), "recording:room-1");
    EXPECT_EQ(ScopeOf("b3"), "upload");
    EXPECT_EQ(ready_, std::vector<std::string>{data.dump()});
    EXPECT_EQ(placed_, (std::vector<std::pair<std::string, int64_t>>{{"room-1", kRoom}}));
    EXPECT_EQ(Count("select conference_id from recordings"), kRoom);
    EXPECT_TRUE(
        log_.Contains("Recording artifact indexed (id: J1, job_id: J1, conference_tag: "
                      "room-1, conference_session_id: 7, status: stopped, db: " +
                      Records() + ")"));

    // Marked, so that a write of either file shows.
    Exec(Records(), "update recordings set updated_at = 5, created_at = 4");
    Exec(Storage(), "update blobs set updated_at = 6");
    log_.Take();
    // The same artifact again, also as the job's completion: nothing is written.
    index_->IndexFromCanEvent(Event(data));
    // A "completed" event is indexed too when its data is an artifact, so the same artifact can
    // arrive under two statuses.
    index_->IndexFromCanEvent(Event(data, "completed"));
    EXPECT_EQ(Count("select updated_at from recordings"), 5);
    EXPECT_EQ(Count("select count(*) from recordings"), 1);
    {
        db::connection conn(db::dbms::sqlite, Storage());
        EXPECT_EQ(*db::scalar<int64_t>(conn, "select count(*) from blobs where updated_at != 6"),
                  0);
    }
    // The handler runs for accepted repeats as well: one first report and two repeats make three
    // calls, although nothing was written for the repeats. A receiver must cope with seeing the
    // same artifact again.
    EXPECT_EQ(ready_.size(), 3u);
    EXPECT_EQ(log_.Take(), "");

    // A changed artifact replaces the row and keeps its first creation time.
    index_->IndexFromCanEvent(Event(Artifact({{"status", "finished"}})));
    EXPECT_EQ(Count("select created_at from recordings"), 4);
    EXPECT_GT(Count("select updated_at from recordings"), 5);
    EXPECT_EQ(Count("select count(*) from recordings where status = 'finished'"), 1);
}

// A recording reported after its conference gave up its tag lands where that conference keeps
// its state, never under the tag's next holder; where that is not known, under a key of its own.
TEST_F(RecordingIndexTest, ALateRecordingLandsWhereItsConferenceKeptItsState) {
    using Steps = std::function<void(ConferenceContainer&, RecordingIndex&)>;
    const auto add = [](ConferenceContainer& c, const char* tag, int64_t id, bool temp) {
        c.AddConference(tag, id, "Room", "", Proto::ConferenceType::Undefined, 1, 0, temp);
    };
    // A rename takes two steps: the live conference gets its new tag, and the index is told so
    // that it can carry recordings and followed jobs along.
    const auto rename = [](ConferenceContainer& c, RecordingIndex& index) {
        c.UpdateConference(kRoom, "room-1b", "Room", "", Proto::ConferenceType::Undefined, 1, 0,
                           false, &SpeakerRule::Speaks);
        ASSERT_TRUE(index.MoveConference("room-1", "room-1b"));
    };
    // Deleted, and its tag set aside for the temporary conference of somebody else.
    const auto deleteAndTake = [add](const char* tag) {
        return [add, tag](ConferenceContainer& c, RecordingIndex& index) {
            c.DeleteConference(ConferenceKey::Tag(tag));
            ASSERT_TRUE(index.MoveConference(tag, std::string(tag) + "#aside"));
            add(c, tag, 99, true);
        };
    };
    // The place is a full key, unless it ends in "#". Then the index makes up a key, and just its
    // beginning and length can be checked.
    struct Case {
        const char* name;
        bool followed;       // the job's preparation followed its conference
        int64_t conference;  // the job's conference; 0: none
        Steps before;        // what happens before the report
        std::string place;   // ending in "#": a key of its own beginning so
    };
    // The cases differ in who holds the tag when the report arrives. If the conference is deleted
    // and nobody took its tag, "room-1" still stands. If it was renamed first, the moves chain:
    // room-1 to room-1b to room-1b#aside, even though room-1 meanwhile has a new holder, 98.
    // Without following, or with no conference on the job, the trail is unknown and the recording
    // gets a key of its own.
    const Case kCases[] = {
        {"still held", true, kRoom, {}, "room-1"},
        {"renamed", true, kRoom, rename, "room-1b"},
        {"renamed, its old tag taken", true, kRoom,
         [&](ConferenceContainer& c, RecordingIndex& index) {
             rename(c, index);
             ASSERT_TRUE(index.MoveConference("room-1", "room-1#aside"));
             add(c, "room-1", 99, true);
         },
         "room-1b"},
        {"deleted, its tag free", true, kRoom,
         [](ConferenceContainer& c, RecordingIndex&) {
             c.DeleteConference(ConferenceKey::Tag("room-1"));
         },
         "room-1"},
        {"deleted, its tag taken", true, kRoom, deleteAndTake("room-1"), "room-1#aside"},
        {"renamed, deleted, its new tag taken", true, kRoom,
         [&](ConferenceContainer& c, RecordingIndex& index) {
             rename(c, index);
             deleteAndTake("room-1b")(c, index);
             add(c, "room-1", 98, true);
         },
         "room-1b#aside"},
        {"deleted, its tag taken, not followed", false, kRoom, deleteAndTake("room-1"), "room-1#"},
        {"a job of no conference", true, 0, {}, "room-1#"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The two database files are shared by all cases, so rows and scopes are put back by hand.
        // Objects still scoped to the previous case's place would not qualify for the next one.
        Exec(Records(), "delete from recordings");
        Exec(Storage(), "update blobs set scope = 'upload'");
        jobs_["J1"].conference_id = c.conference;
        // Declared before the index, which keeps a pointer to it, so that the index is destroyed
        // first. Fresh conferences and a fresh index also keep one case's renames out of the next.
        ConferenceContainer conferences;
        add(conferences, "room-1", kRoom, false);
        const std::unique_ptr<RecordingIndex> index = MakeIndex(&conferences);
        std::vector<RecordingIndex::Indexed> indexed;
        index->SetReadyHandler([&](const RecordingIndex::Indexed& r) { indexed.push_back(r); });
        // Following has to happen while the conference still holds "room-1", since the index finds
        // the conference id from the tag. After the steps below the tag may belong to another one.
        if (c.followed) {
            EXPECT_EQ(index->FollowConference("room-1"), kRoom);
        }
        // The cases without steps leave this function empty, and calling an empty std::function
        // throws.
        if (c.before) c.before(conferences, *index);
        index->IndexFromCanEvent(Event(Artifact()));

        ASSERT_EQ(indexed.size(), 1u) << log_.Take();
        const std::string place = indexed[0].conference_tag;
        if (c.place.ends_with("#")) {
            EXPECT_TRUE(place.starts_with(c.place)) << place;
            // A made-up key is the prefix plus 16 characters: "room-1#" has 7, so the whole key
            // has 23.
            EXPECT_EQ(place.size(), c.place.size() + 16) << place;
        } else {
            EXPECT_EQ(place, c.place);
        }
        // The conference id is the job's, even where the tag is now held by 99 or 98. For a job of
        // no conference it stays 0.
        EXPECT_EQ(indexed[0].conference_id, c.conference);
        db::connection conn(db::dbms::sqlite, Records());
        EXPECT_EQ(*db::scalar<std::string>(conn, "select conference_tag from recordings"), place);
        EXPECT_EQ(*db::scalar<int64_t>(conn, "select conference_id from recordings"), c.conference);
        // Row and objects must agree on the place. An object scoped to plain "room-1" while its
        // row sits elsewhere would belong to the tag's next holder.
        EXPECT_EQ(ScopeOf("b1"), "recording:" + place);
        EXPECT_EQ(ScopeOf("b2"), "recording:" + place);
        // The message marks a recording that landed somewhere other than the tag it reported, so
        // it is absent where the place is still "room-1".
        EXPECT_EQ(log_.Contains("Recording artifact placed with its conference"),
                  place != "room-1");
        log_.Take();
    }
}

TEST_F(RecordingIndexTest, ReportsThatAreNoArtifactsArePassedOverSilently) {
    // The first three carry a valid artifact but the wrong event type or status, so the envelope
    // alone rules them out. A "completed" event without an artifact is normal and stays quiet,
    // whereas "artifact_ready" without one is logged, as the next test shows.
    const std::string kSilent[] = {
        Event(Artifact(), "artifact_ready", "J1", "job_ack"),
        Event(Artifact(), "artifact_ready", "J1", "error"),
        Event(Artifact(), "running"),
        Event(json{{"note", 1}}, "completed"),
        "not json",
        "[1,2]",
    };
    for (const std::string& e : kSilent) {
        SCOPED_TRACE(e);
        index_->IndexFromCanEvent(e);
        EXPECT_EQ(log_.Take(), "");
    }
    EXPECT_EQ(Count("select count(*) from recordings"), 0);
    EXPECT_TRUE(ready_.empty());
}

TEST_F(RecordingIndexTest, RefusedArtifactsWriteNothingAndScopeNothing) {
    // Each object breaks one condition against J1: owner 51 instead of 50, state 0, creation at
    // 995 before the start at 1000, or a scope already given to another recording or to a chat.
    Blob("foreign", 51, "upload", 1, kJobStart + 5);
    Blob("unfinished", kRecorder, "upload", 0, kJobStart + 5);
    Blob("earlier", kRecorder, "upload", 1, kJobStart - 5);
    Blob("other-room", kRecorder, "recording:room-2", 1, kJobStart + 5);
    Blob("chat", kRecorder, "conference:room-1", 1, kJobStart + 5);
    // Replaces b1 and leaves b2 in the files list. As b2 would qualify by itself, its unchanged
    // scope shows that one refused object stops the whole artifact.
    const auto withReport = [](const std::string& blob) {
        json a = Artifact();
        a["report_blob_id"] = blob;
        return a;
    };
    // The tag stays while the session is gone, which is refused. An artifact lacking both is
    // accepted, as a later test shows.
    json noSession = Artifact();
    noSession["recording"].erase("conference_session_id");
    json numberId = Artifact();
    numberId["report_blob_id"] = 42;
    struct Case {
        const char* name;
        std::string event;
        const char* logged;
    };
    // Number fields must be whole and fit 64 bits: 1e30 lies far above the limit of about 9.2e18,
    // and 1.5 is refused instead of being cut to 1. These end as nlohmann type errors, which the
    // index catches and logs. Where the event or data lacks a job id or schema, the message shows
    // "-".
    const Case kCases[] = {
        {"tag without a session", Event(noSession),
         "Cannot index recording artifact without conference_session_id (id: J1, conference: "
         "room-1)"},
        {"session 0", Event(Artifact({{"conference_session_id", 0}})),
         "without conference_session_id"},
        {"names another job", Event(Artifact({{"job_id", "J2"}})), "names another job"},
        {"job not held", Event(Artifact({{"job_id", "J9"}}), "artifact_ready", "J9"),
         "no recording job is held (job_id: J9)"},
        {"not a recording job", Event(Artifact({{"job_id", "R1"}}), "artifact_ready", "R1"),
         "no recording job is held (job_id: R1)"},
        {"another conference", Event(Artifact({{"conference_tag", "room-2"}})),
         "conference differs from its job's"},
        {"another session", Event(Artifact({{"conference_session_id", 8}})),
         "conference differs from its job's"},
        {"object of another owner", Event(withReport("foreign")), "blob_id: foreign"},
        {"object not finished", Event(withReport("unfinished")), "blob_id: unfinished"},
        {"object older than the job", Event(withReport("earlier")), "blob_id: earlier"},
        {"object of another recording", Event(withReport("other-room")), "blob_id: other-room"},
        {"object of a chat", Event(withReport("chat")), "blob_id: chat"},
        {"object missing", Event(withReport("nothing")), "blob_id: nothing"},
        {"report id of the wrong type", Event(numberId),
         "Cannot index recording artifact: [json.exception.type_error.302]"},
        {"time beyond 64 bits", Event(Artifact({{"started_at_ms", 1e30}})),
         "Cannot index recording artifact: [json.exception.type_error.302]"},
        {"negative time beyond 64 bits", Event(Artifact({{"ended_at_ms", -1e30}})),
         "Cannot index recording artifact: [json.exception.type_error.302]"},
        {"fraction", Event(Artifact({{"duration_ms", 1.5}})),
         "Cannot index recording artifact: [json.exception.type_error.302]"},
        {"session beyond 64 bits", Event(Artifact({{"conference_session_id", 1e300}})),
         "Cannot index recording artifact: [json.exception.type_error.302]"},
        {"data not an object", Event(json::array()),
         "artifact_ready event has no object data (job_id: J1)"},
        {"not an artifact", Event(json{{"schema", "x"}}),
         "unexpected data schema (job_id: J1, schema: x)"},
        {"no data at all", json{{"type", "job_event"}, {"status", "artifact_ready"}}.dump(),
         "unexpected data schema (job_id: -, schema: -)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        index_->IndexFromCanEvent(c.event);
        const std::string logged = log_.Take();
        // A substring is enough, so most cases give just the part of the message that tells their
        // reason apart from the others.
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_EQ(Count("select count(*) from recordings"), 0);
        for (const char* id : {"b1", "b2"}) EXPECT_EQ(ScopeOf(id), "upload") << id;
    }
    EXPECT_TRUE(ready_.empty());
}

TEST_F(RecordingIndexTest, ARowThatCannotBeWrittenLeavesTheObjectsAsTheyWere) {
    // The trigger makes SQLite abort each insert, as a full disk might. The artifact itself is
    // valid, so the failure comes at the write and not in the checks before it.
    Exec(Records(),
         "create trigger refuse before insert on recordings begin select raise(abort, 'full'); "
         "end");
    index_->IndexFromCanEvent(Event(Artifact()));
    EXPECT_TRUE(log_.Contains("Cannot index recording artifact: insert failed (id: J1"));
    EXPECT_EQ(ScopeOf("b1"), "upload");
    EXPECT_EQ(ScopeOf("b2"), "upload");
    EXPECT_TRUE(ready_.empty());
}

// With no tag there is no scope to build, so the row is kept with '' and 0 and the objects stay
// with their uploader. The held job does have a tag, and the missing one is still not counted as a
// mismatch.
TEST_F(RecordingIndexTest, ARecordingWithoutATagIsIndexedWithoutScopingItsObjects) {
    json data = Artifact();
    data["recording"].erase("conference_tag");
    data["recording"].erase("conference_session_id");
    index_->IndexFromCanEvent(Event(data));
    EXPECT_EQ(Count("select count(*) from recordings where conference_tag = '' and "
                    "conference_session_id = 0"),
              1);
    EXPECT_EQ(ScopeOf("b1"), "upload");
}

TEST_F(RecordingIndexTest, StartUpGivesIndexedObjectsTheirScopeAgain) {
    index_->IndexFromCanEvent(Event(Artifact()));
    // Beside the indexed J1 come a row naming no objects, one whose artifact is not JSON, and one
    // with an object but no tag. The unreadable row must not stop the repair, and b3 keeps
    // "upload" because its row gives no scope. Two of the four rows are counted.
    Exec(Records(),
         "insert into recordings (id, conference_tag, artifact_json) values ('no-objects', "
         "'room-3', '{}'), ('broken', 'room-4', 'not json'), ('untagged', '', "
         "'{\"report_blob_id\":\"b3\"}')");
    // Puts the scopes back as if the objects had not been claimed, so that the repair has
    // something to restore from the rows.
    Exec(Storage(), "update blobs set scope = 'upload'");
    log_.Take();
    index_->RepairStorageScopes();
    EXPECT_EQ(ScopeOf("b1"), "recording:room-1");
    EXPECT_EQ(ScopeOf("b2"), "recording:room-1");
    EXPECT_EQ(ScopeOf("b3"), "upload");
    EXPECT_TRUE(log_.Contains("Recording artifact storage scopes verified (recordings: 2)"))
        << log_.Text();
}

TEST_F(RecordingIndexTest, AStartUpRepairThatCannotWriteSaysSo) {
    index_->IndexFromCanEvent(Event(Artifact()));
    Exec(Storage(), "update blobs set scope = 'upload'");
    // The trigger is made after the scopes are reset, since it would refuse that update too. It
    // then blocks the repair's own writes, which must end in the failure message and not in the
    // success one.
    Exec(Storage(),
         "create trigger refuse before update on blobs begin select raise(abort, 'full'); end");
    log_.Take();
    index_->RepairStorageScopes();
    EXPECT_FALSE(log_.Contains("Recording artifact storage scopes verified")) << log_.Text();
    EXPECT_TRUE(log_.Contains("Recording artifact storage scopes not verified")) << log_.Text();
    EXPECT_EQ(ScopeOf("b1"), "upload");
}

TEST_F(RecordingIndexTest, ARecordsFileThatCannotTakeTheSchemaFailsTheStart) {
    // A file from elsewhere whose table has no job column: its index cannot be made.
    const std::string path = dir_.File("odd/records.db");
    std::filesystem::create_directories(dir_.File("odd"));
    Exec(path, "create table recordings (id text not null primary key)");
    RecordingIndex index([](const std::string&) { return std::nullopt; }, nullptr,
                         spdlog::get("System"), spdlog::get("Error"));
    index.SetPaths(path, Storage());
    log_.Take();
    EXPECT_FALSE(index.EnsureDatabase());
    EXPECT_FALSE(log_.Contains("Records database is ready")) << log_.Text();
    EXPECT_TRUE(log_.Contains("could not be set up")) << log_.Text();
}

// ---- the archive ----

json Archive(RecordingIndex& index, const std::string& stats = "{}") {
    return json::parse(index.Archive(stats));
}

std::vector<std::string> Ids(const json& archive) {
    std::vector<std::string> ids;
    for (const json& r : archive["recordings"]) ids.push_back(r["id"]);
    return ids;
}

// A row sorts by its end, or by its start if the end is 0, or by its last write if both are 0.
// That gives 400, 300, 300, 250, 200. Of the two that ended at 300, the one written at 9 comes
// before the one written at 1.
TEST_F(RecordingIndexTest, ArchiveListsNewestFirstByEndStartOrLastWrite) {
    Exec(Records(),
         "insert into recordings (id, started_at_ms, ended_at_ms, updated_at, artifact_json) "
         "values ('ended-300', 100, 300, 1, '{\"files\":{\"a\":1}}'), ('started-250', 250, 0, 1, "
         "'[]'), ('written-400', 0, 0, 400, '{\"files\":[{\"blob_id\":\"b\"}]}'), "
         "('written-200', 0, 0, 200, '{}'), ('tie-newer', 0, 300, 9, '{}')");
    const json archive = Archive(*index_);
    EXPECT_EQ(archive["ok"], true);
    EXPECT_EQ(archive["db_path"], Records());
    EXPECT_EQ(Ids(archive), (std::vector<std::string>{"written-400", "tie-newer", "ended-300",
                                                      "started-250", "written-200"}));
    const json& first = archive["recordings"][0];
    // "files" is copied from the artifact when it is an array there. An object in its place gives
    // an empty array, while the artifact itself is passed on unchanged. An artifact that is not an
    // object, such as '[]', is shown as {}.
    EXPECT_EQ(first["files"], json::parse(R"([{"blob_id":"b"}])"));
    const json& ended = archive["recordings"][2];
    EXPECT_EQ(ended["files"], json::array());
    EXPECT_EQ(ended["artifact"], json::parse(R"({"files":{"a":1}})"));
    EXPECT_EQ(archive["recordings"][3]["artifact"], json::object());
    EXPECT_EQ(first.size(), 22u);  // every column but artifact_json, and "artifact", "files"
}

TEST_F(RecordingIndexTest, ArchiveKeepsTheNewestFiveHundred) {
    {
        db::connection conn(db::dbms::sqlite, Records());
        db::query q(conn);
        q.prepare("insert into recordings (id, ended_at_ms) values (?, ?)");
        // One row more than the limit. r1 ends at 1 and is the oldest, so it drops out and r2
        // becomes the last.
        for (int i = 1; i <= 501; ++i) {
            db::bind(q, "r" + std::to_string(i), i);
            ASSERT_TRUE(db::run(q));
        }
    }
    const std::vector<std::string> ids = Ids(Archive(*index_));
    ASSERT_EQ(ids.size(), 500u);
    EXPECT_EQ(ids.front(), "r501");
    EXPECT_EQ(ids.back(), "r2");
}

TEST_F(RecordingIndexTest, ArchiveWithoutRecordsOrWithAnUnopenableFile) {
    // An index with no path set answers with an empty list and ok true. The text can be compared
    // whole because nlohmann writes object keys in sorted order.
    RecordingIndex none({}, nullptr, spdlog::get("System"), spdlog::get("Error"));
    EXPECT_EQ(none.Archive("{}"), R"({"db_path":"","ok":true,"recordings":[]})");
    RecordingIndex broken({}, nullptr, spdlog::get("System"), spdlog::get("Error"));
    // EnsureDatabase() is not called, so the folder is not made, and SQLite creates a missing file
    // but not its folder. The reply keeps its shape with ok false, the path, an error text and an
    // empty list.
    broken.SetPaths(dir_.File("missing/folder/records.db"), Storage());
    const json reply = Archive(broken);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["db_path"], dir_.File("missing/folder/records.db"));
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_EQ(reply["recordings"], json::array());
}

TEST_F(RecordingIndexTest, ArchiveIndexesArtifactEventsTheManagerStillHolds) {
    // As the manager's statistics show a job: its event records carry no job id of their own.
    const json event = {
        {"data", Artifact()}, {"status", "artifact_ready"}, {"time", 1}, {"type", "job_event"}};
    // Both jobs hold the same artifact event, so the job type decides: the one under "render" is
    // passed over without an error. The job id has to come from the surrounding job entry.
    const json stats = {
        {"jobs",
         json::array(
             {{{"job_id", "J1"},
               {"job_type", "recording.start"},
               {"events", json::array({{{"status", "running"}}, event})}},
              {{"job_id", "R1"}, {"job_type", "render"}, {"events", json::array({event})}}})}};
    // The held event is indexed before the rows are read, so the recording already appears in this
    // same reply. The ready handler runs for it as it does for a live event.
    const json archive = Archive(*index_, stats.dump());
    EXPECT_EQ(Ids(archive), std::vector<std::string>{"J1"});
    EXPECT_EQ(ready_.size(), 1u);
    EXPECT_EQ(log_.Error(), "");
}

}  // namespace
}  // namespace Processor
