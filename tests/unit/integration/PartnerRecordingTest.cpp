/*
 * Exercises an IntegrationManager against real SQLite files in a temporary directory, a real
 * conference container and a job queue that only records what it is handed. The fixture leaves one
 * cancelled room, course/7, tied to conference 42, and one webhook subscription for the same
 * partner. Tests call the manager and then look at its effects: the jobs it submitted, the layout
 * in the container, the captured log, and the rows read back over a separate database connection.
 * The environment has to be set before the manager starts, and the manager has to start before
 * rows go in, because the fixture creates no tables of its own.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/Config.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "integration/IntegrationManager.h"
#include "processor/can/ICanJobs.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SpeakerRule.h"
#include "support/FakeProcessor.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Json = nlohmann::json;
using Integration::ConferenceAccess;
using Integration::IntegrationManager;

// Serves both as the room's founder_id and as the subscription's client_id, so a delivery for the
// room is expected to carry this number.
constexpr int64_t kPartner = 3001;
constexpr int64_t kOtherPartner = 3002;
constexpr const char* kTag = "lesson-0001";
// Put in front of artifact URLs that begin with a slash; the expected event in the artifact test
// spells it out in full.
constexpr const char* kPublic = "https://meet.example.test";
constexpr uint32_t kModerator = 0x1000;

// The worker-node jobs: the test says whether the conference holds an active recording and
// what a submission answers, and records what was submitted. (Which jobs count as active is the
// manager's, tested with it.)
class RecorderJobs : public Processor::ICanJobs {
public:
    // Looked at only for requests that set one_per_conference; a request without that flag would
    // be recorded as submitted even while this is true.
    bool active = false;
    // 202 makes SubmitJob answer with an ok body, and any other value with the "no recorder" error
    // body that the failure log is expected to quote.
    int submit_status = 202;
    // Holds just the requests that got past the active check, with the payload already parsed,
    // while requests below also keeps those that were held back. Comparing the two shows whether
    // the manager asked and was refused, or never asked.
    std::vector<Json> submitted;
    std::vector<Processor::CanJobRequest> requests;

    // Reports no jobs whatever the value of active, so a manager that decided from this list would
    // see nothing running. The hold-back can therefore only come from SubmitJob.
    std::vector<Processor::CanJobInfo> FindActiveJobs(std::string_view,
                                                      std::string_view) override {
        return {};
    }
    Processor::CanJobReply SubmitJob(const Processor::CanJobRequest& request) override {
        requests.push_back(request);
        // The request is already in requests at this point but is kept out of submitted. The reply
        // has status 0 with its last flag set, and the manager is expected not to log that as a
        // failure.
        if (request.one_per_conference && active) return {0, "", "", true};
        // Parsing the payload here lets tests compare it as JSON, whatever its key order. A
        // payload that isn't valid JSON throws and fails the test at once.
        submitted.push_back({{"job_type", request.job_type},
                             {"payload", Json::parse(request.payload)},
                             {"required_capability", request.required_capability},
                             {"target_role", request.target_role}});
        return {submit_status,
                submit_status == 202 ? R"({"ok":true})" : R"({"error":"no recorder"})", "j1",
                false};
    }
    Processor::CanJobReply CancelJob(const std::string&, const std::string&) override {
        return {404, "{}", "", false};
    }
};

// Settings are read from a table taken from the environment, so without the reload a new value
// would go unnoticed.
void SetEnv(const char* name, const char* value) {
    ::setenv(name, value, 1);
    Common::ReloadEnv();
}

class PartnerRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetEnv("MV_INTEGRATION_ENABLED", "1");
        SetEnv("MV_SERVER_URL", kPublic);
        SetEnv("MV_INTEGRATION_DB", dir_.File("integration.db").c_str());
        // spdlog::get returns null for a name that is not registered, so both loggers have to
        // exist before this line runs.
        manager_ = std::make_unique<IntegrationManager>(core_, jobs_, conferences_,
                                                        spdlog::get("System"),
                                                        spdlog::get("Error"));
        ASSERT_TRUE(manager_->Start(dir_.File("main.db")));
        db::connection conn(db::dbms::sqlite, dir_.File("integration.db"));
        // The room is cancelled from the start, yet the recording, join and artifact tests below
        // still expect work to be done for it. Conference id and tag match the conference added to
        // the container further down, so a lookup by either leads to the same room.
        ASSERT_TRUE(db::exec(conn,
                             "insert into rooms (external_id, conference_id, founder_id, "
                             "conference_type, conference_grants, tag, title, status, "
                             "teacher_token, student_token, created_at, updated_at) values "
                             "('course/7', 42, ?, 0, 0, ?, 'Lesson', 'cancelled', 't', 's', 1, 1)",
                             kPartner, kTag));
        // The URL is refused at sending time, so the queue keeps what was enqueued.
        ASSERT_TRUE(db::exec(conn,
                             "insert into webhook_subscriptions values (?, "
                             "'https://127.0.0.1:9/hook', 'secret', '[\"recording.ready\"]', 1, "
                             "1, 1)",
                             kPartner));
        conferences_.AddConference(kTag, 42, "Lesson", "", Proto::ConferenceType::Undefined,
                                   kPartner, 0, false);
    }
    // The manager goes first, while its settings are still in place. The reload after unsetting
    // keeps this test's values from reaching the next one through the settings table.
    void TearDown() override {
        manager_.reset();
        for (const char* name : {"MV_INTEGRATION_ENABLED", "MV_SERVER_URL", "MV_INTEGRATION_DB"}) {
            ::unsetenv(name);
        }
        Common::ReloadEnv();
    }

    // (event key, payload's data) of every queued delivery.
    std::vector<std::pair<std::string, Json>> Queued() {
        std::vector<std::pair<std::string, Json>> out;
        db::connection conn(db::dbms::sqlite, dir_.File("integration.db"));
        db::query q(conn);
        // Ordering by rowid gives the order of insertion, which lets a caller take back() as the
        // latest delivery.
        q.prepare("select event_key, payload, client_id, event_type from webhook_deliveries "
                  "order by rowid");
        while (q.step()) {
            // Each call of this helper also checks the partner and the event type of the queued
            // rows. EXPECT is used because ASSERT returns void and cannot stand in a function that
            // returns a value.
            EXPECT_EQ(q.get_int64(2), kPartner);
            EXPECT_EQ(q.get_string(3), "recording.ready");
            // at() throws if the payload has no data member, so a malformed event cannot pass as
            // an empty one.
            out.emplace_back(q.get_string(0), Json::parse(q.get_string(1)).at("data"));
        }
        return out;
    }

    // Members are destroyed in reverse order. The manager is built from core_, jobs_ and
    // conferences_ and is declared after them, so they outlive it even if SetUp stops half way,
    // and the directory outlives the database files' users.
    mvtest::LogCapture log_;
    mvtest::TempDir dir_;
    mvtest::FakeProcessor core_;
    RecorderJobs jobs_;
    Processor::ConferenceContainer conferences_;
    std::unique_ptr<IntegrationManager> manager_;
};

TEST_F(PartnerRecordingTest, AnActiveRecordingOfTheRoomHoldsBackANewOne) {
    // The idle pass comes first and must submit; the second pass clears both records, so its zero
    // cannot be hidden by the first pass's job.
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active);
        jobs_.submitted.clear();
        jobs_.requests.clear();
        jobs_.active = active;
        manager_->EnsureRecording(kTag, "course/7", 3003);
        // The check and the submission are one step of the manager's.
        ASSERT_EQ(jobs_.requests.size(), 1u);
        // The flag must be set in both passes: the manager leaves the decision to the queue and
        // does not look first and submit afterwards, which would leave a gap for a second
        // recording.
        EXPECT_TRUE(jobs_.requests[0].one_per_conference);
        EXPECT_EQ(jobs_.submitted.size(), active ? 0u : 1u);
    }
    // Being held back is a normal outcome, so neither pass may leave the failure message in the
    // error log.
    EXPECT_EQ(log_.Text("Error").find("automatic recording failed"), std::string::npos);
}

TEST_F(PartnerRecordingTest, TheSubmittedJobRecordsEverythingForTheJoiner) {
    manager_->EnsureRecording(kTag, "course/7", 3003);
    ASSERT_EQ(jobs_.submitted.size(), 1u);
    // Taken as a copy, because the start time is removed below before the rest is compared.
    Json job = jobs_.submitted[0];
    // The bound only fits a time in milliseconds. The same moment in seconds is a thousand times
    // smaller, near 1,700,000,000, and would fail.
    EXPECT_GT(job["payload"]["started_at"].get<int64_t>(), 1'700'000'000'000);
    job["payload"].erase("started_at");
    // JSON objects compare by content, so the order of keys in this text does not matter, but an
    // extra or missing member fails the test.
    EXPECT_EQ(job, Json::parse(R"({"job_type":"recording.start","payload":{
        "conference_tag":"lesson-0001","external_id":"course/7","include_audio":true,
        "include_screen":true,"include_video":true,"requested_by":3003,"scope":"partner_auto",
        "service_account":"recorder","storage_required":true},
        "required_capability":"recording","target_role":"recorder"})"));
    EXPECT_NE(log_.System().find("Partner conference automatic recording submitted (conference: "
                                 "lesson-0001, external_id: course/7)"),
              std::string::npos);

    // A refusal is logged with the core's answer; nothing without a tag or an external id.
    jobs_.submit_status = 503;
    // The refused job still counts as submitted in the fake, so from here on the list holds two
    // entries: the accepted one and this one.
    manager_->EnsureRecording(kTag, "course/7", 3003);
    EXPECT_NE(log_.Text("Error").find("Partner conference automatic recording failed (conference: "
                                      "lesson-0001, external_id: course/7, ret_code: 503, "
                                      "response: {\"error\":\"no recorder\"})"),
              std::string::npos);
    // Both calls must return before reaching the queue; the count stays at the two submissions
    // made above.
    manager_->EnsureRecording("", "course/7", 3003);
    manager_->EnsureRecording(kTag, "", 3003);
    EXPECT_EQ(jobs_.submitted.size(), 2u);
}

TEST_F(PartnerRecordingTest, AJoinGrantsTheRoleSetsTheLayoutAndStartsTheRecording) {
    const ConferenceAccess teacher{true, "teacher", "course/7"};
    manager_->ConferenceConnected(teacher, 42, 3003, kModerator);
    // The container's conference had no layout set by the fixture, so the 5 comes from the join
    // itself.
    EXPECT_EQ(conferences_.GetConferenceLayout(Processor::ConferenceKey::Tag(kTag)), 5u);
    EXPECT_EQ(jobs_.submitted.size(), 1u);
    // An existing layout stays; a conference that is no partner room is left alone.
    conferences_.SetConferenceLayout(Processor::ConferenceKey::Tag(kTag), 2);
    // With an empty role the access still counts as a partner room: the recording is requested
    // again, and the layout stays at the 2 set just before rather than going back to 5.
    manager_->ConferenceConnected(ConferenceAccess{true, "", "course/7"}, 42, 3004, 0);
    EXPECT_EQ(conferences_.GetConferenceLayout(Processor::ConferenceKey::Tag(kTag)), 2u);
    EXPECT_EQ(jobs_.submitted.size(), 2u);
    // Clearing the layout first makes the next check meaningful. Had it stayed at 2, a join that
    // wrongly set a default would be skipped as "already has a layout" and go unnoticed.
    conferences_.SetConferenceLayout(Processor::ConferenceKey::Tag(kTag), 0);
    // A default access marks no partner room, so neither layout nor recording may change, although
    // conference 42 itself does have a room.
    manager_->ConferenceConnected(ConferenceAccess{}, 42, 3004, 0);
    EXPECT_EQ(conferences_.GetConferenceLayout(Processor::ConferenceKey::Tag(kTag)), 0u);
    EXPECT_EQ(jobs_.submitted.size(), 2u);
}

TEST_F(PartnerRecordingTest, AnArtifactBecomesOneRecordingReadyEventOfTheRoomsPartner) {
    // Mixes the kinds of value the manager has to cope with: relative and absolute URLs, a number
    // where a URL is expected, a file entry that is no object, and a member the event does not
    // carry.
    const Json artifact = {
        {"recording",
         {{"job_id", "job-9"}, {"conference_tag", kTag}, {"profile", "speaker"},
          {"duration_ms", 3000}}},
        {"conference_session_id", 17},
        {"report_blob_id", "b1"},
        {"report_url", "/api/storage/blobs/b1"},
        {"manifest_url", "https://cdn.example.test/m"},
        {"events_url", 5},
        {"files", {{{"url", "/api/storage/blobs/f1"}, {"name", "a"}}, 7, {{"url", 3}}}},
        {"extra", "ignored"}};
    manager_->RecordingReady(artifact.dump(), 42, kTag);
    // The same artifact is announced twice on purpose. The event key job-9 is the same both times,
    // so the second call must not add a delivery.
    manager_->RecordingReady(artifact.dump(), 42, kTag);
    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].first, "job-9");
    // Relative URLs such as /api/storage/blobs/f1 gain the public address, while the absolute
    // manifest URL and the odd values 5, 7 and {"url":3} pass through unchanged. The times missing
    // from the artifact become 0, id is taken from job_id, status is ready, and extra is dropped.
    EXPECT_EQ(queued[0].second, Json::parse(R"({
        "recording":{"conference_session_id":17,"conference_tag":"lesson-0001","duration_ms":3000,
          "ended_at_ms":0,"events_url":5,
          "files":[{"name":"a","url":"https://meet.example.test/api/storage/blobs/f1"},7,{"url":3}],
          "id":"job-9","job_id":"job-9","manifest_url":"https://cdn.example.test/m",
          "profile":"speaker","report_blob_id":"b1",
          "report_url":"https://meet.example.test/api/storage/blobs/b1","started_at_ms":0,
          "status":"ready"},
        "room":{"external_id":"course/7","tag":"lesson-0001"}})"));
    // A repeat is not an error, so the second call must not be logged as a failed enqueue.
    EXPECT_EQ(log_.Text("Error").find("Cannot enqueue"), std::string::npos);
}

TEST_F(PartnerRecordingTest, TheRecordingIdFallsBackToTheReportAndOtherRoomsGetNothing) {
    struct Case {
        const char* name;
        Json artifact;
        const char* key;  // nullptr: nothing queued
        // Expected job_id inside the event, which can differ from the key: an empty job_id stays
        // empty although the id falls back.
        const char* job_id;
    };
    // The id is job_id when it has text, else report_blob_id. With no job_id at all, both id and
    // job_id become b2; with an empty one, id becomes b3 and job_id stays empty. Without either
    // value, without a tag, or with a tag no room holds, nothing is queued.
    const std::vector<Case> cases = {
        {"no job id", {{"recording", {{"conference_tag", kTag}}}, {"report_blob_id", "b2"}}, "b2",
         "b2"},
        {"empty job id",
         {{"recording", {{"conference_tag", kTag}, {"job_id", ""}}}, {"report_blob_id", "b3"}},
         "b3", ""},
        {"no room", {{"recording", {{"conference_tag", "other"}, {"job_id", "j4"}}}}, nullptr,
         nullptr},
        {"no tag", {{"recording", {{"job_id", "j5"}}}}, nullptr, nullptr},
        {"no id", {{"recording", {{"conference_tag", kTag}}}}, nullptr, nullptr},
        {"not an object", Json::array({1}), nullptr, nullptr},
    };
    // The queue is not emptied between cases, so this is a running total: 1 after the first case,
    // 2 after the second, and still 2 after the four that queue nothing.
    size_t expected = 0;
    for (const Case& c : cases) {
        // With conference id 0 and an empty tag, the call itself names no conference, and the room
        // has to be found from the conference_tag inside the artifact.
        manager_->RecordingReady(c.artifact.dump(), 0, "");
        const auto queued = Queued();
        if (c.key == nullptr) {
            EXPECT_EQ(queued.size(), expected) << c.name;
            continue;
        }
        // ASSERT_EQ evaluates its arguments once, so the total grows by one for each queued case.
        // Stopping here on a mismatch also keeps back() below away from an empty list.
        ASSERT_EQ(queued.size(), ++expected) << c.name;
        const auto& [key, data] = queued.back();
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(data["recording"]["id"], c.key) << c.name;
        EXPECT_EQ(data["recording"]["job_id"], c.job_id) << c.name;
        // An artifact without files still yields an array, so a receiver can loop over it without
        // testing for its presence.
        EXPECT_EQ(data["recording"]["files"], Json::array()) << c.name;
    }
    // A member of the wrong kind is the caller's error.
    EXPECT_THROW(
        manager_->RecordingReady(R"({"recording":{"conference_tag":7,"job_id":"x"}})", 0, ""),
        nlohmann::json::type_error);
}

TEST_F(PartnerRecordingTest, OnlyThePartnerThatCreatedTheRoomReadsItsRecordings) {
    // The room is cancelled, and its partner can still read the recordings; access depends on who
    // founded the room, not on its status.
    EXPECT_TRUE(manager_->CanAccessRecording(kTag, kPartner));
    EXPECT_FALSE(manager_->CanAccessRecording(kTag, kOtherPartner));
    EXPECT_FALSE(manager_->CanAccessRecording("other", kPartner));
    EXPECT_FALSE(manager_->CanAccessRecording("", kPartner));
    // Id 0 belongs to no partner and has to be refused even for a tag that has a room.
    EXPECT_FALSE(manager_->CanAccessRecording(kTag, 0));
}

// A room is its conference's: found by the id of the conference that holds a tag, renamed with
// it, closed when it is deleted, and never the room of the tag's next holder.
TEST_F(PartnerRecordingTest, ARoomFollowsItsConferenceNotItsTag) {
    // Stays open for the whole test next to the manager's own use of the file, so each read below
    // sees what the manager has written by then.
    db::connection conn(db::dbms::sqlite, dir_.File("integration.db"));
    ASSERT_TRUE(db::exec(conn,
                         "insert into rooms (external_id, conference_id, founder_id, "
                         "conference_type, conference_grants, tag, title, status, teacher_token, "
                         "student_token, created_at, updated_at) values ('course/8', 43, ?, 0, 0, "
                         "'lesson-0002', 'Lesson', 'scheduled', 't2', 's2', 1, 1)",
                         kPartner));
    // The column name is joined into the SQL text because a bound parameter cannot stand for a
    // column. Callers pass literals.
    const auto row = [&conn](const char* column) {
        return *db::scalar<std::string>(
            conn, std::string("select ") + column + " from rooms where external_id = 'course/8'");
    };
    // The container is filled by hand here, since the manager follows conferences but does not
    // create them.
    const auto add = [this](const char* tag, int64_t id, bool temp) {
        conferences_.AddConference(tag, id, "Lesson", "", Proto::ConferenceType::Undefined,
                                   kPartner, 0, temp);
    };
    // Asks with the teacher token of course/8 each time. The answer is "teacher" only if the tag
    // leads to that room, so "none" means the tag's present conference has no room, although the
    // token itself is still a real one.
    const auto role = [this](const char* tag) {
        const ConferenceAccess access = manager_->ResolveConference(tag, "t2");
        return access.partnerRoom ? access.role : std::string("none");
    };
    add("lesson-0002", 43, false);
    EXPECT_EQ(role("lesson-0002"), "teacher");

    // Renamed: the room goes with its conference; the old tag's next holder is no room.
    conferences_.UpdateConference(43, "lesson-0002b", "Lesson", "",
                                  Proto::ConferenceType::Undefined, kPartner, 0, false,
                                  &Processor::SpeakerRule::Speaks);
    // The container already knows the new tag when the manager is told of the move, as the room is
    // found through the conference that holds a tag.
    ASSERT_TRUE(manager_->MoveConference("lesson-0002", "lesson-0002b"));
    // Conference 500 takes the freed tag. It has no row in rooms, so neither the token nor the
    // partner's access may work through that tag any more.
    add("lesson-0002", 500, true);
    EXPECT_EQ(row("tag"), "lesson-0002b");
    EXPECT_EQ(role("lesson-0002b"), "teacher");
    EXPECT_EQ(role("lesson-0002"), "none");
    EXPECT_TRUE(manager_->CanAccessRecording("lesson-0002b", kPartner));
    EXPECT_FALSE(manager_->CanAccessRecording("lesson-0002", kPartner));
    // Builds the smallest artifact that can be queued: a job id for the key and the tag the
    // recording was started under.
    const auto artifact = [](const char* job, const char* tag) {
        return Json{{"recording", {{"job_id", job}, {"conference_tag", tag}}}}.dump();
    };
    // A recording begun under the old tag and indexed under the new one is told under the new.
    manager_->RecordingReady(artifact("renamed", "lesson-0002"), 43, "lesson-0002b");

    // Deleted: the room is closed, what it left is set aside when its tag is taken, and there
    // its partner still reads it; the new holder's recordings are not the partner's.
    manager_->ConferenceDeleted(43);
    // The row is kept and marked closed rather than removed, which is what lets the partner go on
    // reading its recordings below.
    EXPECT_EQ(row("status"), "closed");
    EXPECT_NE(row("closed_at"), "");
    conferences_.DeleteConference(Processor::ConferenceKey::Tag("lesson-0002b"));
    // Moves the closed room to a tag of its own before conference 501 takes the old one. If the
    // room kept lesson-0002b, the new holder's recordings would look like the partner's.
    ASSERT_TRUE(manager_->MoveConference("lesson-0002b", "lesson-0002b#aside"));
    add("lesson-0002b", 501, true);
    EXPECT_EQ(role("lesson-0002b"), "none");
    EXPECT_TRUE(manager_->CanAccessRecording("lesson-0002b#aside", kPartner));
    EXPECT_FALSE(manager_->CanAccessRecording("lesson-0002b", kPartner));
    manager_->RecordingReady(artifact("new-holder", "lesson-0002b"), 501, "lesson-0002b");
    // The artifact still carries the old tag, now held by 501, but the call names conference 43
    // and the place the recording lies. The event has to follow the call, not the artifact.
    manager_->RecordingReady(artifact("late", "lesson-0002b"), 43, "lesson-0002b#aside");
    // Each names the room and the recording where the recording lies, never a tag that another
    // conference holds by now; the next holder's recording is no room's.
    std::map<std::string, Json> queued;
    // Keyed by job, so the checks do not depend on the order of delivery. The three recordings
    // announced must leave two entries, as new-holder belongs to no room.
    for (auto& [key, data] : Queued()) queued[key] = std::move(data);
    ASSERT_EQ(queued.size(), 2u);
    // The renamed recording keeps lesson-0002b although its room has moved aside since: the
    // payload is written when the event is queued and later moves do not touch it.
    const std::pair<const char*, const char*> told[] = {{"renamed", "lesson-0002b"},
                                                        {"late", "lesson-0002b#aside"}};
    for (const auto& [job, place] : told) {
        SCOPED_TRACE(job);
        // Checked before the lookups, because operator[] on a map would insert a null entry for a
        // missing job.
        ASSERT_TRUE(queued.contains(job));
        EXPECT_EQ(queued[job]["room"], (Json{{"external_id", "course/8"}, {"tag", place}}));
        EXPECT_EQ(queued[job]["recording"]["conference_tag"], Json(place));
    }

    // A room its partner cancelled stays cancelled when its conference is deleted.
    manager_->ConferenceDeleted(42);
    EXPECT_EQ(
        *db::scalar<std::string>(conn, "select status from rooms where external_id = 'course/7'"),
        "cancelled");
}

// Rooms written before rooms followed their conferences are matched with them at start: a
// deleted conference's room is closed, a renamed one's room takes its tag.
TEST_F(PartnerRecordingTest, AStartMatchesOlderRoomsWithTheirConferences) {
    {
        // The manager's start in SetUp ran before this table existed, so the matching tested here
        // has to come from the second start below.
        db::connection main(db::dbms::sqlite, dir_.File("main.db"));
        ASSERT_TRUE(db::exec(main,
                             "create table conferences (id integer primary key, tag text, "
                             "deleted integer)"));
        // Three situations for the matching: 42 is live under the tag its room already has, 43 is
        // live under a new tag, and 44 is marked deleted. Conference 45, used by a room below, has
        // no row at all.
        ASSERT_TRUE(db::exec(main,
                             "insert into conferences values (42, ?, null), (43, "
                             "'lesson-new', null), (44, 'lesson-gone', 1)",
                             kTag));
    }
    {
        db::connection conn(db::dbms::sqlite, dir_.File("integration.db"));
        // ?1 is a numbered parameter, so the single bound partner id fills founder_id in all three
        // rows.
        ASSERT_TRUE(
            db::exec(conn,
                     "insert into rooms (external_id, conference_id, founder_id, "
                     "conference_type, conference_grants, tag, title, status, "
                     "teacher_token, student_token, created_at, updated_at) values "
                     "('renamed', 43, ?1, 0, 0, 'lesson-old', 'T', 'scheduled', 't3', 's3', "
                     "1, 1), ('deleted', 44, ?1, 0, 0, 'lesson-gone', 'T', 'scheduled', "
                     "'t4', 's4', 1, 1), ('never', 45, ?1, 0, 0, 'lesson-none', 'T', "
                     "'cancelled', 't5', 's5', 1, 1)",
                     kPartner));
    }
    // Resetting first ends the old manager before its successor is built. A plain assignment would
    // construct the new one while the old still had the same database in use.
    manager_.reset();
    manager_ = std::make_unique<IntegrationManager>(core_, jobs_, conferences_,
                                                    spdlog::get("System"), spdlog::get("Error"));
    ASSERT_TRUE(manager_->Start(dir_.File("main.db")));
    std::map<std::string, std::pair<std::string, std::string>> rooms;
    db::connection conn(db::dbms::sqlite, dir_.File("integration.db"));
    db::query q(conn);
    q.prepare("select external_id, tag, status from rooms");
    while (q.step()) rooms[q.get_string(0)] = {q.get_string(1), q.get_string(2)};
    // Room renamed goes from lesson-old to lesson-new and stays scheduled; room deleted keeps its
    // tag and becomes closed. Room never points at a conference with no row but was cancelled
    // already, and that status is kept, as it is for course/7.
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"course/7", {kTag, "cancelled"}},
        {"renamed", {"lesson-new", "scheduled"}},
        {"deleted", {"lesson-gone", "closed"}},
        {"never", {"lesson-none", "cancelled"}}};
    EXPECT_EQ(rooms, expected);
    EXPECT_FALSE(log_.Contains("Partner rooms not matched")) << log_.Text();
}

}  // namespace
