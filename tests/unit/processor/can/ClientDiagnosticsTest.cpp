// A logged-on browser client joining the worker-node network through its own connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "processor/can/CanManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/UserList.h"
#include "processor/root/Processor.h"
#include "support/CoreConfig.h"
#include "support/CoreFixture.h"
#include "support/ProcessorPeer.h"
#include "support/RecordingSession.h"

namespace {

using Peer = Processor::ProcessorPeer;
using mvtest::RecordingSession;
using nlohmann::json;

// The id shows up twice in what the tests expect: inside the node id the server assigns, and as
// client_id in the data passed on from the client.
constexpr int64_t kUser = 1042;
constexpr const char* kToken = "diag-token";

// Frames go in through the core's own command handler, and results are read back from the
// recording sessions and the worker-node manager.
class ClientDiagnosticsTest : public mvtest::CoreFixture {
protected:
    ClientDiagnosticsTest() : CoreFixture({.start = true}) {}

    void SetUp() override {
        CoreFixture::SetUp();
        mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);  // read at every use
        Processor::ProcessorPeer::Users(*core_).AddUser(kUser, Proto::MemberType::User, 1, "dora",
                                                        "", "Dora", {}, 0, 0);
    }

    // Two calls give two clients of the same user that differ in their connection, which the last
    // test relies on.
    std::shared_ptr<RecordingSession> Online() {
        auto s = std::make_shared<RecordingSession>();
        Processor::ProcessorPeer::Clients(*core_).AddClient(
            s, Proto::MemberType::User, "dora", "Dora", kUser, {}, 0, 0, 0, "key", "", "");
        return s;
    }
    // With connection id 3 this gives "web-client-1042-3". The session must still be registered,
    // since the connection id is looked up in the client container.
    std::string NodeIdOf(const std::shared_ptr<RecordingSession>& s) {
        return "web-client-" + std::to_string(kUser) + "-" +
               std::to_string(Processor::ProcessorPeer::Clients(*core_).GetClient(s).connection_id);
    }
    // The result tells whether the core took the frame as a diagnostic command, not whether the
    // command had an effect.
    bool Send(const std::shared_ptr<RecordingSession>& s, const json& frame) {
        return core_->HandleClientDiagnosticCommand(s, frame.dump());
    }
    // Joins as a worker node that can receive client diagnostics. The closing Take() drops what
    // the handshake sent, so that a test's next Take() shows just the jobs sent afterwards.
    std::shared_ptr<RecordingSession> Collector() {
        auto w = std::make_shared<RecordingSession>();
        Peer::Can(*core_).Open(w, kToken);
        Peer::Can(*core_).Message(w, json{{"type", "hello"},
                                          {"node_id", "diag-1"},
                                          {"role", "diagnostics"},
                                          {"capabilities", {"client-diagnostics"}}}
                                         .dump());
        w->Take();
        return w;
    }
};

TEST_F(ClientDiagnosticsTest, HelloGetsAServerAssignedBrowserNode) {
    struct Case {
        const char* name;
        json body;
        std::vector<std::string> caps;
    };
    // Capabilities that are not strings are dropped, so {"rtc", 5, "x"} becomes {"rtc", "x"}. When
    // none remain, as with {1, 2} or an empty body, the node gets "client-diagnostics".
    const Case kCases[] = {
        {"empty body", json::object(), {"client-diagnostics"}},
        {"a worker's id and role asked for",
         {{"node_id", "rtc-1"}, {"role", "rtc-translator"}, {"capabilities", {"rtc", 5, "x"}}},
         {"rtc", "x"}},
        {"numbers only", {{"capabilities", {1, 2}}}, {"client-diagnostics"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto s = Online();
        EXPECT_TRUE(Send(s, {{"client_diag_hello", c.body}}));
        const auto frames = s->Take();
        ASSERT_EQ(frames.size(), 1u);
        const json answer = json::parse(frames[0])["client_diag_hello_response"];
        EXPECT_EQ(answer, json({{"node_id", NodeIdOf(s)}, {"result", 1},
                                {"role", "browser-client"}}));
        const auto nodes = Peer::Can(*core_).ListNodes("", "");
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(nodes[0].node_id, NodeIdOf(s));
        EXPECT_EQ(nodes[0].role, "browser-client");
        EXPECT_EQ(nodes[0].capabilities, c.caps);
        // A browser asking for a worker's role must not be found under that role, or jobs meant
        // for such workers could reach it.
        EXPECT_FALSE(Peer::Can(*core_).HasNode("rtc-translator", ""));
        // The node has to leave before the next case, which expects exactly one node in the list.
        Peer::Can(*core_).Close(s);
    }
}

TEST_F(ClientDiagnosticsTest, FramesThatAreNotDiagnosticsOrComeFromStrangers) {
    auto stranger = std::make_shared<RecordingSession>();
    // This session was not added to the clients. Its frame still counts as handled, hence true,
    // but it gets no answer and makes no node.
    EXPECT_TRUE(Send(stranger, {{"client_diag_hello", json::object()}}));
    EXPECT_TRUE(stranger->Take().empty());
    EXPECT_EQ(Peer::Can(*core_).NodeCount(), 0u);
    auto s = Online();
    // False marks a frame that is no diagnostic command: not an object, an empty object, or an
    // object with another key.
    EXPECT_FALSE(Send(s, json::array()));
    EXPECT_FALSE(Send(s, json::object()));
    EXPECT_FALSE(Send(s, {{"chat_mute_update", "text"}}));
    EXPECT_TRUE(s->Take().empty());
}

TEST_F(ClientDiagnosticsTest, EventWithoutJobGoesToACollectorWithTheClientsIdentity) {
    auto collector = Collector();
    auto s = Online();
    // With no job_id in the event, a job is made for the collector. Its payload is the event's
    // data with the client's id and socket address added from the server's side.
    EXPECT_TRUE(Send(s, {{"client_diag_event", {{"data", {{"fps", 12}}}}}}));
    const auto frames = collector->Take();
    ASSERT_EQ(frames.size(), 1u);
    const json job = json::parse(frames[0]);
    EXPECT_EQ(job["job_type"], "client.diag.event");
    EXPECT_EQ(job["payload"]["fps"], 12);
    EXPECT_EQ(job["payload"]["client_id"], kUser);
    EXPECT_EQ(job["payload"]["client_socket"], "127.0.0.1:40000");
    // While the collector is busy, a flood of events queues nothing.
    for (int i = 0; i < 50; ++i) Send(s, {{"client_diag_event", {{"data", {{"i", i}}}}}});
    EXPECT_TRUE(collector->Take().empty());
    // The collector has not finished the first job, so 51 events in all leave a single job.
    EXPECT_EQ(Peer::Can(*core_).JobCount(), 1u);
}

TEST_F(ClientDiagnosticsTest, JobForTheBrowserIsReportedOnItsConnection) {
    auto s = Online();
    Send(s, {{"client_diag_hello", json::object()}});
    s->Take();
    int status = 0;
    Peer::Can(*core_).SubmitJobJson(
        R"({"job_id":"d1","job_type":"diag.collect","target_role":"browser-client"})", &status);
    ASSERT_EQ(status, 200);
    ASSERT_EQ(json::parse(s->Take().at(0))["type"], "job");
    // The event is recorded and leaves the job open for the report, which completes it. Both stay
    // in the job's event list in the order they came.
    Send(s, {{"client_diag_event", {{"job_id", "d1"}}}});
    Send(s, {{"client_diag_report", {{"job_id", "d1"}}}});
    const json stats = json::parse(Peer::Can(*core_).StatsJson());
    const json job = stats["jobs"][0];
    EXPECT_EQ(job["status"], "completed");
    ASSERT_EQ(job["events"].size(), 2u);
    EXPECT_EQ(job["events"][0]["status"], "event");
    EXPECT_EQ(job["events"][1]["data"]["client_id"], kUser);
    // A report from a client that never said hello is refused on its connection.
    auto other = Online();
    // This client has the same user id as the first, so the refusal depends on its connection
    // having no node and not on who the user is.
    Send(other, {{"client_diag_report", {{"job_id", "d1"}}}});
    EXPECT_EQ(json::parse(other->Take().at(0))["code"], "unknown_session");
    EXPECT_TRUE(other->Closed());
}

}  // namespace
