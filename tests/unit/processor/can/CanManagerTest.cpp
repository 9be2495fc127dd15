/*
 * Exercises the manager that hands jobs to connected worker nodes, with recorded sessions in place
 * of network links. A link is opened with a token, says hello with its node id, role and
 * capabilities, and then receives jobs and reports on them. Jobs enter through JSON or typed
 * calls, and their state is read back from the statistics. The fixture owns the manager and the
 * clock it reads, so tests move time by changing one field. Settings come from environment
 * variables, which are cleared around each fixture test.
 */
#include "processor/can/CanManager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/CoreConfig.h"
#include "tests/support/RecordingSession.h"

namespace {

using nlohmann::json;
using mvtest::RecordingSession;
using Clock = std::chrono::system_clock;

constexpr const char* kToken = "s3cret-token";
// Settings that tests here change. A new one has to be added to this list, or its value leaks into
// the next test.
constexpr const char* kSettings[] = {"MV_CAN_SERVICE_TOKEN", "MV_CAN_MAX_JOBS",
                                     "MV_CAN_MAX_STATS_JOBS", "MV_CAN_MAX_EVENTS_PER_JOB",
                                     "MV_CAN_FINISHED_JOB_TTL_SEC", "MV_CAN_PENDING_JOB_TTL_SEC"};

class CanManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kSettings) ::unsetenv(name);
        // Set after the loop, because the loop removes this variable too. Without a token the
        // manager is switched off.
        mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);
    }
    void TearDown() override {
        for (const char* name : kSettings) ::unsetenv(name);
        // unsetenv alone changes just the process environment; the reload follows so that later
        // tests do not see the old values.
        Common::ReloadEnv();
    }

    // Opens a link and throws away what opening it sent, so that tests see just the answers to
    // their own frames. The link has not said hello yet. With an empty token it stays open but
    // unauthorized.
    std::shared_ptr<RecordingSession> Link(const std::string& token = kToken) {
        auto s = std::make_shared<RecordingSession>();
        can_.Open(s, token);
        s->Take();
        return s;
    }
    // A link that completed its hello; what it was sent (hello_ok, perhaps a job) is taken.
    std::shared_ptr<RecordingSession> Worker(const std::string& nodeId, const std::string& role,
                                             json caps = json::array()) {
        // The link is already authorized by its bearer token, so this hello carries none. A job
        // that was waiting may be sent right behind hello_ok and is discarded with it; tests that
        // care about such a job look it up with JobOf.
        auto s = Link();
        can_.Message(s, json{{"type", "hello"}, {"node_id", nodeId}, {"role", role},
                             {"capabilities", caps}}.dump());
        const auto got = s->Take();
        EXPECT_FALSE(got.empty());
        EXPECT_EQ(json::parse(got.at(0))["type"], "hello_ok");
        return s;
    }
    // The status is optional, for tests that look just at the reply.
    json Submit(const json& body, int* status = nullptr) {
        int code = 0;
        const json reply = json::parse(can_.SubmitJobJson(body.dump(), &code));
        if (status) *status = code;
        return reply;
    }
    json Cancel(const std::string& id, int* status) {
        return json::parse(can_.CancelJobJson(json{{"job_id", id}}.dump(), status));
    }
    json Stats() { return json::parse(can_.StatsJson()); }
    // Looks a job up in the statistics, so it finds just what their size limit lets through. A job
    // that is not listed gives JSON null; reading a field of that null gives null again, so a
    // comparison fails instead of crashing.
    json JobOf(const std::string& id) {
        const json stats = Stats();
        for (const json& j : stats["jobs"]) {
            if (j["job_id"] == id) return j;
        }
        return nullptr;
    }
    // Takes the frames out of the session, so a second call returns what was sent since the first.
    static std::vector<json> Frames(RecordingSession& s) {
        std::vector<json> out;
        for (const std::string& t : s.Take()) out.push_back(json::parse(t));
        return out;
    }
    // Sends a node's report on a job. The type can be changed to try other frames that carry a job
    // id.
    void Report(const std::shared_ptr<RecordingSession>& s, const std::string& id,
                const std::string& status, const std::string& type = "job_event") {
        can_.Message(s, json{{"type", type}, {"job_id", id}, {"status", status}}.dump());
    }

    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
    // The manager asks this function for the time. It reads now_ on each call, so adding to now_
    // lets jobs age without waiting.
    Processor::CanManager can_{[this] { return now_; }};
};

TEST_F(CanManagerTest, LinkRepliesAndRefusals) {
    struct Case {
        const char* name;
        const char* token;  // bearer token of the upgrade
        std::string frame;
        std::string code;  // "error" code answered, or the reply type
        bool closed;
        // A link counts as a node from the moment it is opened, before any hello, so a link that
        // stays open leaves 1 here.
        size_t nodes_after;  // records left in the registry
        bool logged_on;      // the session was told that the node proved itself
    };
    // Frames that cannot be understood are answered and the link stays. Acting without
    // authorization, or a hello without a role, closes the link and drops its record. The two
    // wrong tokens differ from the right one in the last character or by one extra character, so
    // comparing just a prefix would fail here. The hello without a role still counts as a logon,
    // since its bearer token was right.
    const Case kCases[] = {
        {"text that is no JSON", "", "nope", "bad_json", false, 1, false},
        {"an array", "", "[1]", "bad_json", false, 1, false},
        {"no type", kToken, R"({"type":""})", "bad_message", false, 1, true},
        {"heartbeat before any hello", "", R"({"type":"heartbeat"})", "unauthorized", true, 0,
         false},
        {"unknown type before auth", "", R"({"type":"x"})", "unauthorized", true, 0, false},
        {"unknown type once authorized", kToken, R"({"type":"x"})", "unknown_type", false, 1, true},
        {"hello with a wrong token", "", R"({"type":"hello","token":"s3cret-tokem",)"
                                         R"("node_id":"n","role":"r"})",
         "unauthorized", true, 0, false},
        {"hello with a longer token", "", R"({"type":"hello","token":"s3cret-token1",)"
                                          R"("node_id":"n","role":"r"})",
         "unauthorized", true, 0, false},
        {"hello with the token", "", R"({"type":"hello","token":"s3cret-token",)"
                                     R"("node_id":"n","role":"r"})",
         "hello_ok", false, 1, true},
        {"hello without a role", kToken, R"({"type":"hello","node_id":"n"})", "bad_hello", true,
         0, true},
        {"heartbeat on an authorized link", kToken, R"({"type":"heartbeat","load":0.5})",
         "heartbeat_ok", false, 1, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto s = Link(c.token);
        can_.Message(s, c.frame);
        const auto frames = Frames(*s);
        ASSERT_EQ(frames.size(), 1u);
        const json& f = frames[0];
        // An error is identified by its code, another reply by its type.
        EXPECT_EQ(f["type"] == "error" ? f["code"] : f["type"], c.code) << f;
        EXPECT_EQ(s->Closed(), c.closed);
        EXPECT_EQ(can_.NodeCount(), c.nodes_after);
        EXPECT_EQ(s->Logons() > 0, c.logged_on);
        // Empties the registry, so that the node count starts from zero in the next row.
        can_.Close(s);
    }
}

TEST_F(CanManagerTest, NoTokenConfiguredMeansOff) {
    // The manager already exists at this point, so the change shows that the token is looked up at
    // the time of use.
    mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", "");
    auto s = std::make_shared<RecordingSession>();
    can_.Open(s, "");
    const auto frames = Frames(*s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["code"], "can_disabled");
    EXPECT_TRUE(s->Closed());
    EXPECT_EQ(can_.NodeCount(), 0u);
    // An empty token equals the empty setting as text and must still be refused.
    EXPECT_FALSE(can_.CheckToken(""));
    int status = 0;
    Submit({{"job_type", "x"}}, &status);
    EXPECT_EQ(status, 503);
}

TEST_F(CanManagerTest, JobGoesToAMatchingIdleNodeAndCompletes) {
    auto rec = Worker("rec-1", "recorder", {"record"});
    auto tr = Worker("tr-1", "transcriber", {"speech_to_text"});
    std::vector<std::string> seen;
    can_.SetJobEventObserver([&](std::string e) { seen.push_back(std::move(e)); });
    // Two listeners are compared: the observer hears reports of jobs in general, while this
    // handler belongs to the one job it was submitted with.
    std::vector<std::string> handled;
    int status = 0;
    const json reply = json::parse(can_.SubmitJobJson(
        json{{"job_id", "a"}, {"job_type", "stt"}, {"required_capability", "speech_to_text"},
             {"payload", {{"k", 1}}}}.dump(),
        &status, [&](std::string e) { handled.push_back(std::move(e)); }));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["job"]["status"], "dispatched");
    EXPECT_EQ(reply["job"]["assigned_node_id"], "tr-1");
    auto frames = Frames(*tr);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["type"], "job");
    EXPECT_EQ(frames[0]["payload"], json({{"k", 1}}));
    // The recorder is idle too, but lacks the required capability, so it must not be sent
    // anything.
    EXPECT_TRUE(rec->Take().empty());

    // A second job for the busy node waits, and goes out when the first completes.
    Submit({{"job_id", "b"}, {"job_type", "stt"}, {"required_capability", "speech_to_text"}});
    EXPECT_EQ(JobOf("b")["status"], "pending");
    Report(tr, "a", "answer");
    EXPECT_EQ(JobOf("a")["status"], "answer");
    // "answer" is a progress report and not an end, so the node stays busy and the second job
    // keeps waiting.
    EXPECT_EQ(JobOf("b")["status"], "pending");
    Report(tr, "a", "completed");
    EXPECT_EQ(JobOf("a")["status"], "completed");
    EXPECT_EQ(JobOf("b")["status"], "dispatched");
    // The two reports are "answer" and "completed". Submitting and dispatching "b" adds none.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(handled.size(), 2u);
    Report(tr, "a", "late");  // the handler is gone after the terminal report
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_EQ(JobOf("a")["status"], "completed");
}

TEST_F(CanManagerTest, ReportFromALinkNotHoldingTheJobChangesNothing) {
    auto holder = Worker("w-1", "recorder");
    auto other = Worker("w-2", "recorder");
    std::vector<std::string> seen;
    can_.SetJobEventObserver([&](std::string e) { seen.push_back(std::move(e)); });
    // Both workers are idle and fit, so the job is addressed by node id to make clear who holds
    // it.
    Submit({{"job_id", "j"}, {"job_type", "x"}, {"target_node_id", "w-1"}});
    // The whole job is kept for comparison, so an added event would be noticed as well as a
    // changed status.
    const json before = JobOf("j");
    for (const char* type : {"job_event", "job_ack", "error"}) {
        SCOPED_TRACE(type);
        Report(other, "j", "completed", type);
        EXPECT_EQ(JobOf("j"), before);
    }
    EXPECT_TRUE(seen.empty());
    // The same report from the holder works, which shows that the sender made the difference and
    // not the frame.
    Report(holder, "j", "completed");
    EXPECT_EQ(JobOf("j")["status"], "completed");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CanManagerTest, ArtifactsReachTheObserverOnlyFromARecorderOnARecording) {
    struct Case {
        const char* role;
        const char* job_type;
        size_t seen;
    };
    // Both conditions must hold: the second row has the right role with another job type, and the
    // third has neither.
    const Case kCases[] = {
        {"recorder", "recording.start", 1},
        {"recorder", "other.job", 0},
        {"transcriber", "transcriber.start", 0},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.job_type);
        // The rows share one manager, so each needs its own job and node id.
        const std::string id = "job" + std::to_string(n++);
        auto w = Worker("node-" + id, c.role);
        std::vector<std::string> seen;
        can_.SetJobEventObserver([&](std::string e) { seen.push_back(std::move(e)); });
        Submit({{"job_id", id}, {"job_type", c.job_type}, {"target_node_id", "node-" + id}});
        ASSERT_EQ(JobOf(id)["status"], "dispatched");
        Report(w, id, "artifact_ready");
        EXPECT_EQ(seen.size(), c.seen);
        can_.Close(w);
    }
}

TEST_F(CanManagerTest, CancelTellsTheNodeRefusesASecondAndFreesTheNode) {
    auto w = Worker("w", "recorder");
    Submit({{"job_id", "a"}, {"job_type", "x"}});
    Submit({{"job_id", "b"}, {"job_type", "x"}});
    // Job "a" went out at once and "b" waits behind it. Dropping the frame of "a" leaves just what
    // the cancel causes.
    w->Take();
    int status = 0;
    const json reply = Cancel("a", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["job"]["status"], "cancelled");
    EXPECT_EQ(reply["job"]["events"].back()["sent_to_worker"], true);
    const auto frames = Frames(*w);
    // The order matters to the worker: it is told to stop the old job before it gets the next one.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["type"], "job_cancel");
    EXPECT_EQ(frames[0]["reason"], "cancelled_by_admin");
    // The waiting job takes the freed node at once.
    EXPECT_EQ(frames[1]["type"], "job");
    EXPECT_EQ(frames[1]["job_id"], "b");
    // A job that has already ended is a conflict, while an unknown id is not found.
    Cancel("a", &status);
    EXPECT_EQ(status, 409);
    Cancel("nope", &status);
    EXPECT_EQ(status, 404);
}

TEST_F(CanManagerTest, DuplicateNodeReplacesTheOldLinkAndFailsItsJob) {
    auto old = Worker("w", "recorder");
    // A node is identified by id and role together, so this link does not replace the first one.
    auto otherRole = Worker("w", "transcriber");
    // Both links are called "w", so the role is what sends the job to the recorder.
    Submit({{"job_id", "a"}, {"job_type", "x"}, {"target_role", "recorder"}});
    ASSERT_EQ(JobOf("a")["assigned_node_id"], "w");
    std::vector<std::string> closed;
    can_.SetNodeClosedHandler([&](std::string id, std::string role) { closed.push_back(role); });
    auto fresh = Worker("w", "recorder");
    EXPECT_TRUE(old->Closed());
    EXPECT_FALSE(otherRole->Closed());
    // Still two: the fresh recorder took the place of the old one beside the transcriber.
    EXPECT_EQ(can_.NodeCount(), 2u);
    const json job = JobOf("a");
    EXPECT_EQ(job["status"], "failed");
    // A job does not move to the new link. It fails with its own reason, different from that of a
    // plain close.
    EXPECT_EQ(job["events"].back()["message"], "can_duplicate_node_replaced");
    EXPECT_EQ(closed, std::vector<std::string>{"recorder"});
    // The old link's own close finds nothing left to do.
    can_.Close(old);
    EXPECT_EQ(can_.NodeCount(), 2u);
    EXPECT_EQ(closed.size(), 1u);
}

TEST_F(CanManagerTest, ClosedNodeFailsItsJob) {
    auto w = Worker("w", "recorder");
    Submit({{"job_id", "a"}, {"job_type", "x"}});
    can_.Close(w);
    EXPECT_EQ(JobOf("a")["status"], "failed");
    // Closing the link ends the job at once, without waiting for a time limit.
    EXPECT_EQ(JobOf("a")["events"].back()["message"], "can_node_closed");
    EXPECT_EQ(can_.NodeCount(), 0u);
}

TEST_F(CanManagerTest, TheTableNeverLocksUpAtItsLimit) {
    mvtest::SetEnv("MV_CAN_MAX_JOBS", "1000");
    auto w = Worker("w", "recorder");
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "f" + std::to_string(i);
        ASSERT_EQ(Submit({{"job_id", id}, {"job_type", "x"}})["job"]["status"], "dispatched");
        Report(w, id, "completed");
        // Gives each job its own finishing time, so that it is clear which one is the oldest.
        now_ += std::chrono::milliseconds(1);
    }
    EXPECT_EQ(can_.JobCount(), 1000u);
    int status = 0;
    Submit({{"job_id", "next"}, {"job_type", "x"}}, &status);
    EXPECT_EQ(status, 200);
    // The count stays at the limit because one finished job is removed for the new one.
    EXPECT_EQ(can_.JobCount(), 1000u);
    EXPECT_TRUE(JobOf("f0").is_null());  // the oldest finished job gave way
}

TEST_F(CanManagerTest, PendingJobsExpireAndFullTablesOfActiveJobsRefuse) {
    mvtest::SetEnv("MV_CAN_MAX_JOBS", "2");
    mvtest::SetEnv("MV_CAN_PENDING_JOB_TTL_SEC", "60");
    int status = 0;
    // No worker is connected, so these jobs can do nothing but wait.
    Submit({{"job_id", "p1"}, {"job_type", "x"}}, &status);
    Submit({{"job_id", "p2"}, {"job_type", "x"}}, &status);
    Submit({{"job_id", "p3"}, {"job_type", "x"}}, &status);
    EXPECT_EQ(status, 429);  // two jobs still waiting fill the table
    // One second past the 60 second limit. Both waiting jobs have now expired and count as
    // finished, so they may be removed to make room.
    now_ += std::chrono::seconds(61);
    Submit({{"job_id", "p3"}, {"job_type", "x"}}, &status);
    EXPECT_EQ(status, 200);
    const json stats = Stats();
    std::map<std::string, std::string> statuses;
    for (const json& j : stats["jobs"]) statuses[j["job_id"]] = j["status"];
    EXPECT_EQ(statuses["p3"], "pending");
    // The two entries are "p3" and one of the expired jobs: just as much was removed as was
    // needed.
    EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(CanManagerTest, ControlNodesTakeOnlyWhatIsAddressedToBrowsers) {
    auto browser = std::make_shared<RecordingSession>();
    // Registered by a direct call instead of a hello. It lists "rtc" among its capabilities, so a
    // refusal of rtc jobs below cannot come from a missing capability.
    can_.RegisterControlNode(browser, "web-client-7-1", "", {"rtc", "client-diagnostics"});
    struct Case {
        const char* name;
        json job;
        bool to_browser;
    };
    // A browser takes a job just when its role or its node id is named. The third row names the
    // role and is still refused, so the rtc job type alone is enough to keep a job away from
    // browsers.
    const Case kCases[] = {
        {"untargeted", {{"job_type", "x"}}, false},
        {"rtc by capability", {{"job_type", "rtc.endpoint.start"}, {"required_capability", "rtc"}},
         false},
        {"rtc by role",
         {{"job_type", "rtc.endpoint.start"}, {"target_role", "browser-client"}},
         false},
        {"to browsers", {{"job_type", "diag"}, {"target_role", "browser-client"}}, true},
        {"to this node", {{"job_type", "diag"}, {"target_node_id", "web-client-7-1"}}, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        json job = c.job;
        job["job_id"] = "c" + std::to_string(n++);
        const json reply = Submit(job);
        EXPECT_EQ(reply["job"]["status"] == "dispatched", c.to_browser);
        // Frees the browser for the next row; otherwise a job could stay waiting just because the
        // node is busy.
        if (c.to_browser) Cancel(job["job_id"], nullptr);
    }
    // A worker of the right role takes the rtc job the browser was refused.
    Cancel("c0", nullptr);
    auto rtc = Worker("rtc-1", "rtc-translator", {"rtc"});
    EXPECT_EQ(JobOf("c1")["assigned_node_id"], "rtc-1");
}

TEST_F(CanManagerTest, ShownJobsCarryNoCredentials) {
    auto w = Worker("w", "recorder");
    // Credentials sit at several depths: at the top, in an object, and in an object inside a list.
    // Masking the top level alone would not pass.
    Submit({{"job_id", "a"},
            {"job_type", "x"},
            {"payload",
             {{"auth", {{"access_token", "TOK1"}, {"type", "bearer"}}},
              {"nested", {{"password", "PW"}, {"list", {{{"login", "LG"}}}}}},
              {"access_token", "TOK2"},
              {"keep", "visible"}}}});
    // The node itself gets the real credentials.
    EXPECT_NE(w->Take().at(0).find("TOK1"), std::string::npos);
    // A credential that the node sends back in a report is stored with the job's events and must
    // be hidden as well.
    can_.Message(w, json{{"type", "job_event"}, {"job_id", "a"}, {"status", "x"},
                         {"data", {{"access_token", "TOK3"}}}}.dump());
    const std::string stats = can_.StatsJson();
    int status = 0;
    const std::string cancel = can_.CancelJobJson(R"({"job_id":"a"})", &status);
    for (const std::string& shown : {stats, cancel}) {
        for (const char* secret : {"TOK1", "TOK2", "TOK3", "PW", "LG"}) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
        }
        // An ordinary value stays visible, so dropping the whole payload would not do either.
        EXPECT_NE(shown.find("visible"), std::string::npos);
    }
}

TEST_F(CanManagerTest, StatisticsListActiveJobsFirstWithinTheLimit) {
    mvtest::SetEnv("MV_CAN_MAX_STATS_JOBS", "100");
    // With 0 here the table accepts all 110 jobs of this test.
    mvtest::SetEnv("MV_CAN_MAX_JOBS", "0");
    auto w = Worker("w", "recorder");
    for (int i = 0; i < 70; ++i) {
        const std::string id = "f" + std::to_string(i);
        Submit({{"job_id", id}, {"job_type", "x"}});
        Report(w, id, "completed");
        now_ += std::chrono::milliseconds(1);
    }
    for (int i = 0; i < 40; ++i) {
        // Addressed to a node that does not exist, so these jobs stay waiting although a worker is
        // idle.
        Submit({{"job_id", "p" + std::to_string(i)}, {"job_type", "x"}, {"target_node_id", "no"}});
    }
    const json s = Stats();
    // The limit of 100 is filled with the 40 active jobs and then 60 of the 70 finished ones. The
    // totals below still count all 110.
    EXPECT_EQ(s["jobs"].size(), 100u);
    EXPECT_EQ(s["jobs_total"], 110);
    EXPECT_EQ(s["jobs_active"], 40);
    EXPECT_EQ(s["jobs_terminal"], 70);
    EXPECT_FALSE(s.contains("jobs_active_over_limit"));
    // Index 40 is the first place behind the active jobs, and "f69" was the last to finish.
    EXPECT_EQ(s["jobs"][40]["job_id"], "f69");  // newest finished first after the active ones
    EXPECT_EQ(s["nodes"].size(), 1u);
}

}  // namespace

// The typed seam: a one-per-conference submission is held back by an active job of the same
// type on the same conference only, and the active jobs are listed by type and conference.
TEST(CanJobsSeamTest, ActiveJobsOfTheConferenceAloneHoldBackANewOne) {
    constexpr const char* kTag = "lesson-0001";
    const json mine = {{"conference_tag", kTag}};
    struct Prior {
        std::string type;
        // A status other than "pending" is reached by letting the node report it after the job was
        // dispatched.
        std::string status;  // "pending": no node takes it
        json payload;
    };
    struct Case {
        const char* name;
        std::vector<Prior> prior;
        bool submits;
    };
    // Pending, accepted, acknowledged and running jobs hold a new one back; completed, failed and
    // unlisted statuses such as "stopping" do not. The other room's tag "lesson-00012" begins with
    // the whole of "lesson-0001", so tags must be compared in full. A payload without a readable
    // tag belongs to no conference and blocks nothing.
    const std::vector<Case> cases = {
        {"no jobs", {}, true},
        {"accepted", {{"recording.start", "accepted", mine}}, false},
        {"acknowledged", {{"recording.start", "acknowledged", mine}}, false},
        {"pending", {{"recording.start", "pending", mine}}, false},
        {"running after others",
         {{"recording.start", "completed", mine}, {"recording.start", "running", mine}},
         false},
        {"completed", {{"recording.start", "completed", mine}}, true},
        {"failed", {{"recording.start", "failed", mine}}, true},
        {"another status", {{"recording.start", "stopping", mine}}, true},
        {"another room",
         {{"recording.start", "running", {{"conference_tag", "lesson-00012"}}}},
         true},
        {"another job type", {{"transcribe.start", "running", mine}}, true},
        {"payload not an object", {{"recording.start", "running", json::array({mine})}}, true},
        {"payload without tag", {{"recording.start", "running", json::object()}}, true},
    };
    // This test does not use the fixture, so it sets the token itself and removes it at the end.
    mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager for each row, so that jobs of earlier rows cannot hold anything back.
        Processor::CanManager can;
        auto node = std::make_shared<RecordingSession>();
        can.Open(node, kToken);
        // Without a hello the link is not a worker, so the job finds no taker and stays pending.
        bool pendingOnly = !c.prior.empty() && c.prior[0].status == "pending";
        if (!pendingOnly) {
            can.Message(node, json{{"type", "hello"}, {"node_id", "rec-1"}, {"role", "recorder"},
                                   {"capabilities", {"recording"}}}.dump());
        }
        int n = 0;
        for (const Prior& p : c.prior) {
            const std::string id = "prior-" + std::to_string(n++);
            int status = 0;
            can.SubmitJobJson(json{{"job_id", id}, {"job_type", p.type},
                                   {"target_role", "recorder"},
                                   {"required_capability", "recording"},
                                   {"payload", p.payload}}.dump(),
                              &status);
            ASSERT_EQ(status, 200);
            // The report also frees the node when the job has ended. In "running after others" the
            // first job completes, so the second can be dispatched and then reported as running.
            if (p.status != "pending") {
                can.Message(node,
                            json{{"type", "job_event"}, {"job_id", id}, {"status", p.status}}
                                .dump());
            }
        }
        const auto active = can.FindActiveJobs("recording.start", kTag);
        EXPECT_EQ(active.empty(), c.submits);
        for (const Processor::CanJobInfo& job : active) EXPECT_EQ(job.conference_tag, kTag);

        Processor::CanJobRequest request;
        request.job_type = "recording.start";
        request.target_role = "recorder";
        request.required_capability = "recording";
        request.payload = mine.dump();
        request.one_per_conference = true;
        const Processor::CanJobReply reply = can.SubmitJob(request);
        EXPECT_EQ(reply.already_active, !c.submits);
        // A submission that was held back is not an error: it has status 0, no job id and
        // already_active set.
        EXPECT_EQ(reply.status, c.submits ? 200 : 0);
        EXPECT_EQ(reply.job_id.empty(), !c.submits);
        // Without the one-per-conference mark the job goes in any case.
        request.one_per_conference = false;
        // Waiting for a free node is a success too, so this is 200 whether or not the node is
        // busy.
        EXPECT_EQ(can.SubmitJob(request).status, 200);
    }
    ::unsetenv("MV_CAN_SERVICE_TOKEN");
    Common::ReloadEnv();
}

// Typed submissions and cancels answer as the JSON ones do, and the preparer completes the
// payload (or refuses) before the job is entered.
TEST_F(CanManagerTest, TypedSubmissionAndCancel) {
    auto tr = Worker("tr-1", "transcriber", {"speech_to_text"});
    Processor::CanJobRequest request;
    request.job_type = "transcriber.start";
    request.target_role = "transcriber";
    request.required_capability = "speech_to_text";
    request.payload = json{{"conference_tag", "t1"}}.dump();
    // An empty return value accepts the job, with the changes made to the payload. Other text
    // becomes the reply body, with the status set here.
    can_.SetJobPreparer([](const std::string& type, json& payload, int* status) -> std::string {
        if (payload.value("conference_tag", "") == "refused") {
            *status = 409;
            return R"({"result":409})";
        }
        payload["prepared_for"] = type;
        return {};
    });
    const Processor::CanJobReply started = can_.SubmitJob(request);
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(json::parse(started.body)["job"]["job_id"], started.job_id);
    const auto frames = Frames(*tr);
    ASSERT_EQ(frames.size(), 1u);
    // The node receives the payload as the preparer left it, not as it was submitted.
    EXPECT_EQ(frames[0]["payload"],
              json({{"conference_tag", "t1"}, {"prepared_for", "transcriber.start"}}));
    ASSERT_EQ(can_.FindActiveJobs("transcriber.start", "t1").size(), 1u);
    EXPECT_EQ(can_.FindActiveJobs("transcriber.start", "t1")[0].status, "dispatched");

    request.payload = json{{"conference_tag", "refused"}}.dump();
    const Processor::CanJobReply refused = can_.SubmitJob(request);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"result":409})");
    EXPECT_TRUE(refused.job_id.empty());
    // The refused job left no entry; the one counted is the job started first.
    EXPECT_EQ(can_.JobCount(), 1u);

    struct Case {
        std::string id;
        int status;
    };
    // The order matters: the first cancel ends the job, so the same id gives 409 the second time.
    // An empty id is a bad request and not an unknown job.
    const Case cancels[] = {{started.job_id, 200}, {started.job_id, 409}, {"nope", 404}, {"", 400}};
    for (const Case& c : cancels) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(can_.CancelJob(c.id, "stop").status, c.status);
    }
    // A cancelled job no longer counts as active, so it would not hold back another one.
    EXPECT_TRUE(can_.FindActiveJobs("transcriber.start", "t1").empty());
    EXPECT_EQ(Frames(*tr).at(0)["type"], "job_cancel");

    mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", "");
    // The request still carries the tag that the preparer refuses with 409, so 503 shows that the
    // missing token is checked first.
    EXPECT_EQ(can_.SubmitJob(request).status, 503);
}
