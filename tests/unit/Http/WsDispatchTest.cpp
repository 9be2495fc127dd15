/*
 * Feeds single WebSocket frames to dispatch_ws_message and checks the result in three places: the
 * operations a fake processor recorded, the replies and closes a recording session kept, and the
 * captured lines of the Error log. One table pairs frames with the operation they should reach,
 * and drives both the routing test and the test of the gate before logon. The remaining tests
 * cover binary and worker links, failures inside a command, deep nesting, and the counting of
 * malformed frames. Error-line budgets and malformed counts outlive a session, so tests that count
 * them move a manual clock forward first and choose their addresses with care.
 */
#include "Http/WsDispatch.h"

#include <gtest/gtest.h>

#include <set>

#include "common/SourceLogThrottle.h"
#include "processor/IWSSession.h"
#include "proto/CmdCallRequest.h"
#include "proto/CmdCallResponse.h"
#include "proto/CmdConferenceUpdateRequest.h"
#include "proto/CmdConnectRequest.h"
#include "proto/CmdConnectToConferenceRequest.h"
#include "proto/CmdContactsUpdate.h"
#include "proto/CmdCreateTempConference.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceDisconnect.h"
#include "proto/CmdDeviceParams.h"
#include "proto/CmdGroupUpdateRequest.h"
#include "proto/CmdLoadBlobs.h"
#include "proto/CmdLoadMessages.h"
#include "proto/CmdMemberAction.h"
#include "proto/CmdMicrophoneActive.h"
#include "proto/CmdPushSubscriptionUpdate.h"
#include "proto/CmdRendererConnect.h"
#include "proto/CmdRendererDisconnect.h"
#include "proto/CmdResolutionChange.h"
#include "proto/CmdScheduleConnect.h"
#include "proto/CmdSearchContact.h"
#include "proto/CmdSendConnectToConference.h"
#include "proto/CmdSetMaxBitrate.h"
#include "proto/CmdSsoNegotiate.h"
#include "proto/CmdUserUpdateRequest.h"
#include "proto/CmdWantSpeak.h"
#include "proto/CmdWebRTC.h"
#include "proto/CommandType.h"
#include "support/FakeProcessor.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/RecordingSession.h"

namespace {

// What the dispatcher's error lines are compared in: "<level> <message>".
const mvtest::LogOptions kErrorLog = {.loggers = {"Error"}, .prefix = mvtest::LinePrefix::Level};

// A connection that records everything written to it, after a close too: the dispatcher writes
// nothing but its own error replies.
// Each session comes from an address of its own: error lines and malformed frames are counted
// per address across the process, so cases must not share one.
std::shared_ptr<mvtest::RecordingSession> DispatchSession(std::string ip = {}) {
    static int next = 0;
    if (ip.empty()) ip = "127.1." + std::to_string(next / 250) + "." + std::to_string(next % 250 + 1);
    ++next;
    return std::make_shared<mvtest::RecordingSession>(
        mvtest::SessionOptions{.ip = ip, .port = "5000", .keep_after_close = true});
}

// The record is taken by value, so the table can pass a temporary and Serialize runs on an object
// that is not const.
template <class Record>
std::string frame_of(Record record) {
    return record.Serialize();
}

// One frame and the name of the operation the fake processor should record for it, spelled as the
// fake spells it, arguments included, as in "Logout(true)".
struct Row {
    std::string frame;
    std::string op;  // empty: nothing is called
};

// Builds the table anew on each call. Frames with a record here are written by that record's own
// Serialize, so their keys follow the protocol code; the others are literal JSON. Commands without
// an operation of their own, the empty frame and text that is not JSON all end in
// HandleClientDiagnosticCommand.
std::vector<Row> command_rows() {
    Proto::WEBRTC_OFFER::Command offer;
    offer.sdp = "v=0";
    Proto::WEBRTC_ICE_CANDIDATE::Command candidate;
    candidate.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host";
    // A schedule_connect frame calls the core only when decline is true. The rows below cover the
    // three forms: true reaches DeclineConferenceInvite, while absent and false call nothing.
    Proto::SCHEDULE_CONNECT::Command decline("t", "n", 0);
    decline.decline = true;
    return {
        {frame_of(Proto::USER_UPDATE_REQUEST::Command{}), "UserUpdate"},
        {R"({"user_update_response":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::SSO_NEGOTIATE_REQUEST::Command{}), "SSONegotiate"},
        {R"({"sso_negotiate_response":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::CONNECT_REQUEST::Command{}), "Logon"},
        {R"({"connect_response":{}})", "HandleClientDiagnosticCommand"},
        {R"({"disconnect":{}})", "Logout(true)"},
        {R"({"change_server":{}})", "HandleClientDiagnosticCommand"},
        {R"({"ping":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::SET_MAX_BITRATE::Command{}), "SetMaxBitrate"},
        {R"({"update_grants":{}})", "HandleClientDiagnosticCommand"},
        {R"({"contact_list":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::SEARCH_CONTACT::Command{}), "SearchContact"},
        {frame_of(Proto::CONTACTS_UPDATE::Command{}), "UpdateContacts"},
        {R"({"group_list":[1,2]})", "GroupList"},
        {R"({"conferences_list":{}})", "ConferencesList"},
        {frame_of(Proto::DEVICE_PARAMS::Command{}), "GetNewDeviceParams"},
        {frame_of(Proto::DEVICE_CONNECT::Command{}), "AddCaptureDevice"},
        {frame_of(Proto::DEVICE_DISCONNECT::Command{}), "DeleteCaptureDevice"},
        {frame_of(Proto::RENDERER_CONNECT::Command{}), "AddReceiverToTranslation"},
        {frame_of(Proto::RENDERER_DISCONNECT::Command{}), "DeleteReceiverFromTranslation"},
        {frame_of(Proto::RESOLUTION_CHANGE::Command{}), "ChangeResolution"},
        {frame_of(Proto::MICROPHONE_ACTIVE::Command{}), "MicrophoneActive"},
        {frame_of(Proto::CALL_REQUEST::Command{}), "CallRequest"},
        {frame_of(Proto::CALL_RESPONSE::Command{}), "CallResponse"},
        {frame_of(Proto::CONFERENCE_UPDATE_REQUEST::Command{}), "UpdateConference"},
        {R"({"conference_update_response":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::CREATE_TEMP_CONFERENCE::Command{}), "CreateTempConference"},
        {frame_of(Proto::SEND_CONNECT_TO_CONFERENCE::Command{}), "SendConnectToConference"},
        {frame_of(Proto::CONNECT_TO_CONFERENCE_REQUEST::Command{}), "ConnectToConference"},
        {R"({"connect_to_conference_response":{}})", "HandleClientDiagnosticCommand"},
        {R"({"disconnect_from_conference":{}})", "DisconnectFromConference"},
        {frame_of(Proto::GROUP_UPDATE_REQUEST::Command{}), "UpdateGroup"},
        {R"({"group_update_response":{}})", "HandleClientDiagnosticCommand"},
        {R"({"change_contact_state":{}})", "HandleClientDiagnosticCommand"},
        {R"({"turn_speaker":{}})", "TurnSpeaker"},
        {R"({"change_member_state":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::MEMBER_ACTION::Command{}), "MemberAction"},
        {frame_of(Proto::WANT_SPEAK::Command{}), "WantSpeak"},
        {decline.Serialize(), "DeclineConferenceInvite"},
        {frame_of(Proto::SCHEDULE_CONNECT::Command("t", "n", 0)), ""},  // decline absent
        {R"({"schedule_connect":{"tag":"t","decline":false}})", ""},
        {frame_of(Proto::DELIVERY_MESSAGES::Command{}), "DeliveryMessages"},
        {frame_of(Proto::LOAD_MESSAGES::Command{}), "LoadMessages"},
        {R"({"delivery_blobs":{}})", "HandleClientDiagnosticCommand"},
        {frame_of(Proto::LOAD_BLOBS::Command{}), "LoadBlobs"},
        {R"({"request_media_addresses":{}})", "RequestMediaAddresses"},
        {R"({"media_addresses_list":{}})", "HandleClientDiagnosticCommand"},
        {offer.Serialize(), "WebRTCOffer"},
        {R"({"webrtc_answer":{}})", "HandleClientDiagnosticCommand"},
        {candidate.Serialize(), "WebRTCIceCandidate"},
        {R"({"webrtc_routes_request":{}})", "WebRTCRoutes"},
        {frame_of(Proto::PUSH_SUBSCRIPTION_UPDATE::Command{}), "PushSubscriptionUpdate"},
        {R"({"chat_mute_update":{}})", "HandleClientDiagnosticCommand"},
        {"", "HandleClientDiagnosticCommand"},
        {"not json at all", "HandleClientDiagnosticCommand"},
    };
}

// No guard is passed here, so the logon gate plays no part and each row shows plain routing.
TEST(WsDispatch, EveryCommandReachesItsOperation) {
    mvtest::LogCapture log(kErrorLog);
    for (const Row& row : command_rows()) {
        // A new core and session for each row, so the single call found below can only come from
        // this frame.
        mvtest::FakeProcessor core;
        auto session = DispatchSession();
        Http::dispatch_ws_message(core, session, row.frame, false, false);
        const auto calls = core.SessionCalls();
        if (row.op.empty()) {
            EXPECT_TRUE(calls.empty()) << row.frame;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << row.frame;
        EXPECT_EQ(calls[0].op, row.op) << row.frame;
        EXPECT_EQ(calls[0].session, session) << row.frame;
        // The diagnostic operation must receive the frame exactly as it came, the empty frame and
        // the non-JSON text included.
        if (row.op == "HandleClientDiagnosticCommand") EXPECT_EQ(calls[0].text, row.frame);
        EXPECT_TRUE(session->Written().empty()) << row.frame;
    }
    // One capture spans the whole table, so this also covers the rows that left the loop early: a
    // schedule_connect without a decline is ignored silently, not reported as an error.
    EXPECT_EQ(log.Text(), "");
}

// Before its logon a session reaches the core with the steps of a logon only (the logon, the
// single sign-on step, its own end): any other frame is refused unread, with one line within its
// address's budget, and counted as a malformed frame. Once logged on, the same frame reaches its
// operation.
TEST(WsDispatch, OnlyTheStepsOfALogonReachTheCoreBeforeIt) {
    // The clock is declared before the object that refers to it, so it is destroyed after it.
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    // Steps are told apart by the operation in the row, not by the frame, so a new row for one of
    // these operations is expected to pass the gate without a change here.
    const std::set<std::string> kLogonSteps = {"Logon", "SSONegotiate", "Logout(true)"};
    for (const Row& row : command_rows()) {
        SCOPED_TRACE(row.frame);
        clock.Advance(std::chrono::seconds(11));  // a fresh budget of lines
        mvtest::LogCapture log(kErrorLog);
        mvtest::FakeProcessor core;
        auto session = DispatchSession();
        Http::ws_input_guard guard;
        Http::dispatch_ws_message(core, session, row.frame, false, false, &guard);
        const bool step = kLogonSteps.count(row.op) == 1;
        // The predicate is checked beside the dispatcher on the same frame, so the two cannot
        // drift apart. Frames that are empty or not JSON must also count as not allowed.
        EXPECT_EQ(Http::allowed_before_logon(Proto::GetCommandType(row.frame)), step);
        if (step) {
            ASSERT_EQ(core.SessionCalls().size(), 1u);
            EXPECT_EQ(core.SessionCalls()[0].op, row.op);
            continue;
        }
        // One refusal per address stays below the ten that cause a report, so the core sees
        // nothing at all. With a shared address the tenth refused row would show a
        // ReportMalformedInput call here.
        EXPECT_TRUE(core.SessionCalls().empty());
        ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
        EXPECT_NE(log.Text().find("warning WS text command refused before logon: "),
                  std::string::npos)
            << log.Text();
        EXPECT_NE(log.Text().find(" [SECURITY ALERT!]"), std::string::npos);
        // The test sets the flag by hand, since the fake core performs no real logon. Session,
        // guard and core stay the same, so only this flag explains the different outcome, and any
        // call found below comes from the second dispatch.
        guard.logged_on = true;
        Http::dispatch_ws_message(core, session, row.frame, false, false, &guard);
        const auto calls = core.SessionCalls();
        // A row without an operation still calls nothing after the logon; the gate only decides
        // whether the frame is read.
        EXPECT_EQ(calls.size(), row.op.empty() ? 0u : 1u);
        if (!calls.empty()) EXPECT_EQ(calls[0].op, row.op);
    }
}

// Refused frames before the logon, text or binary, count as malformed ones do: every tenth toward
// the ban of the address, and their lines share its budget.
TEST(WsDispatch, FramesBeforeTheLogonCountTowardTheBan) {
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    clock.Advance(std::chrono::hours(2));
    mvtest::LogCapture log(kErrorLog);
    mvtest::FakeProcessor core;
    auto session = DispatchSession();
    Http::ws_input_guard guard;
    // Each pass sends one text and one binary frame, 50 in total, which makes five reports at one
    // per ten. Were only one kind counted, 25 frames would give two.
    for (int i = 0; i < 25; ++i) {
        Http::dispatch_ws_message(core, session, R"({"group_list":{}})", false, false, &guard);
        Http::dispatch_ws_message(core, session, std::string("\x01\x02", 2), true, false, &guard);
    }
    const auto calls = core.SessionCalls();
    ASSERT_EQ(calls.size(), 5u);  // after the 10th, 20th, 30th, 40th and 50th
    for (const auto& call : calls) EXPECT_EQ(call.op, "ReportMalformedInput");
    EXPECT_EQ(log.Lines().size(), Common::SourceLogThrottle::kDefaultBurst) << log.Text();
    // Text and binary frames alternate with text first, so half of the lines that fit the budget
    // are binary. The division rounds down, which would still hold for an odd burst, where the
    // extra line is a text one.
    EXPECT_EQ(log.Count("WS binary message refused before logon"),
              Common::SourceLogThrottle::kDefaultBurst / 2);
}

// The link type is decided before any command is looked up: a connect_request on a worker link
// goes to CanMessage as raw text, not to Logon. A binary frame there gets a fixed error reply and
// no core call.
TEST(WsDispatch, BinaryAndWorkerLinks) {
    struct Case {
        const char* name;
        std::string message;
        bool binary, is_can;
        std::string op;       // empty: no core call
        std::string written;  // the session's own reply
    };
    // The explicit length 2 matters: built from the literal alone, the string would end at its
    // leading zero byte and be empty.
    const Case cases[] = {
        {"binary on a client session", std::string("\x00\x01", 2), true, false, "WSBinary", ""},
        {"binary on a worker link", "x", true, true, "", std::string(Http::kCanBinaryError)},
        {"text on a worker link", R"({"connect_request":{}})", false, true, "CanMessage", ""},
    };
    for (const Case& c : cases) {
        mvtest::FakeProcessor core;
        auto session = DispatchSession();
        Http::dispatch_ws_message(core, session, c.message, c.binary, c.is_can);
        const auto calls = core.SessionCalls();
        if (c.op.empty()) {
            EXPECT_TRUE(calls.empty()) << c.name;
        } else {
            ASSERT_EQ(calls.size(), 1u) << c.name;
            EXPECT_EQ(calls[0].op, c.op) << c.name;
            EXPECT_EQ(calls[0].text, c.message) << c.name;
        }
        if (c.written.empty()) {
            EXPECT_TRUE(session->Written().empty()) << c.name;
        } else {
            ASSERT_EQ(session->Written().size(), 1u) << c.name;
            EXPECT_EQ(session->Written()[0], c.written) << c.name;
        }
    }
}

// An exception must not leave the dispatcher, whether it comes from reading the record or from the
// core. The lines must still identify the command while passwords and tokens stay out of them.
TEST(WsDispatch, FailuresAreLoggedWithoutCredentialsAndSwallowed) {
    struct Case {
        const char* name;
        std::string frame;
        std::string throw_in;
        std::vector<std::string> want;  // substrings of the Error log
        std::vector<std::string> not_want;
    };
    // The wanted line has command_type=5, so the type is found despite the letter case, while the
    // record then misses its key. The frame also tests how a payload is logged: the password
    // becomes "***", the newline after the login becomes a space, and the 2000 characters of
    // padding force a cut marked by "...".
    std::string longFrame =
        "{\"Connect_Request\":{\"login\":\"u\",\n\"password\":\"hunter2\",\"pad\":\"" +
        std::string(2000, 'a') + "\"}}";
    const Case cases[] = {
        {"wrong letter case: the record misses its key",
         longFrame,
         "",
         {"error WS text command failed: 127.0.0.1:5000 command_type=5 error=", "\"***\"", "...",
          "\"login\":\"u\", "},
         {"hunter2", "\n\""}},
        {"broken JSON is logged by the record only",
         R"({"connect_request":{"login":"u","password":"hunter2")",
         "",
         {"critical proto::"},
         {"hunter2", "WS text command failed"}},
        {"a non-boolean decline",
         R"({"schedule_connect":{"tag":"t","decline":"yes"}})",
         "",
         {"WS text command failed: 127.0.0.1:5000 command_type=40"},
         {}},
        {"a core operation that throws",
         R"({"group_list":{"token":"abc123"}})",
         "GroupList",
         {"WS text command failed: 127.0.0.1:5000 command_type=15 error=core failure payload="},
         {"abc123"}},
        {"a throwing worker operation",
         R"({"job":1})",
         "CanMessage",
         {"WS worker message failed"},
         {}},
    };
    for (const Case& c : cases) {
        mvtest::LogCapture log(kErrorLog);
        mvtest::FakeProcessor core;
        core.throw_in = c.throw_in;
        auto session = DispatchSession("127.0.0.1");
        // The last argument marks a worker link, so only the case that throws in CanMessage takes
        // that path; the others run as client sessions.
        EXPECT_NO_THROW(
            Http::dispatch_ws_message(core, session, c.frame, false, c.throw_in == "CanMessage"))
            << c.name;
        const std::string text = log.Text();
        for (const auto& w : c.want)
            EXPECT_NE(text.find(w), std::string::npos) << c.name << "\n" << text;
        for (const auto& w : c.not_want)
            EXPECT_EQ(text.find(w), std::string::npos) << c.name << "\n" << text;
    }
}

// Arrays nested 75,000 deep once overflowed the stack when a record copied or wrote the value
// it had read; every command refuses such a frame now, as a parse error of its record.
TEST(WsDispatch, DeeplyNestedFramesAreRefusedByEveryCommand) {
    const std::string deep = std::string(75000, '[') + std::string(75000, ']');
    // Walks the command numbers from 1 through kCommandCount, both included, so a command added to
    // that range is tested without a change here.
    for (Proto::CommandType type = 1; type <= Proto::kCommandCount; ++type) {
        const std::string name(Proto::GetCommandName(type));
        SCOPED_TRACE(name);
        mvtest::LogCapture log(kErrorLog);
        mvtest::FakeProcessor core;
        auto session = DispatchSession();
        // The login follows the nested value, so a reader has to get past the brackets to reach
        // it.
        const std::string frame = "{\"" + name + "\":{\"a\":" + deep + ",\"login\":\"u\"}}";
        EXPECT_NO_THROW(Http::dispatch_ws_message(core, session, frame, false, false));
        // Only commands that read nothing of the frame reach the core.
        const std::set<std::string> kReadNothing = {
            "HandleClientDiagnosticCommand", "Logout(true)", "GroupList", "ConferencesList",
            "DisconnectFromConference", "TurnSpeaker", "RequestMediaAddresses", "WebRTCRoutes"};
        for (const auto& call : core.SessionCalls()) EXPECT_EQ(kReadNothing.count(call.op), 1u);
        // No core call means the record was read and refused, which must leave exactly one line.
        // Commands that reach the core are exempt, as they may never look at the nested value.
        if (core.SessionCalls().empty()) EXPECT_EQ(log.Count("nesting deeper than 64 levels"), 1u);
        // The frame is over 150,000 characters long, so this bound shows that it is not copied
        // whole into the log.
        for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 1024u) << line;
    }
}

// A connection that keeps sending broken frames gets a few error lines per window, and every
// tenth broken frame counts as a failed logon of its address; once banned it is closed.
TEST(WsDispatch, MalformedFramesAreThrottledAndCountTowardTheBan) {
    struct Case {
        const char* name;
        std::string frame;
    };
    // Three different ways to fail: text that does not parse, valid JSON whose decline has the
    // wrong type, and a number of 100,001 digits with exponent 999, far past the largest double of
    // about 1.8e308.
    const Case kCases[] = {
        {"broken JSON", R"({"connect_request":{"login":"u")"},
        {"a record's read fails", R"({"schedule_connect":{"tag":"t","decline":"yes"}})"},
        {"a number beyond any double", R"({"set_max_bitrate":{"bitrate":1)" +
                                           std::string(100000, '1') + "e999}}"},
    };
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        clock.Advance(std::chrono::seconds(11));  // fresh windows, the process-wide one too
        mvtest::LogCapture log(kErrorLog);
        mvtest::FakeProcessor core;
        auto session = DispatchSession();
        Http::ws_input_guard guard;
        guard.logged_on = true;  // a logged-on session's frames reach their records
        // 25 frames give reports at the 10th and 20th and leave the count at five past a multiple
        // of ten, which the second loop below relies on.
        for (int i = 0; i < 25; ++i) {
            Http::dispatch_ws_message(core, session, c.frame, false, false, &guard);
        }
        // The address's budget: kDefaultBurst lines a window, parse errors and failures alike.
        EXPECT_EQ(log.Lines().size(), Common::SourceLogThrottle::kDefaultBurst) << log.Text();
        for (const std::string& line : log.Lines()) {
            EXPECT_LT(line.size(), 600u) << line;
            // A run of ones would mean the oversized number was echoed into the log.
            EXPECT_EQ(line.find("11111"), std::string::npos) << line;
        }
        const auto calls = core.SessionCalls();
        ASSERT_EQ(calls.size(), 2u);  // after the 10th and the 20th
        EXPECT_EQ(calls[0].op, "ReportMalformedInput");
        EXPECT_EQ(session->Closes(), 0);

        // The count carries on from 25, so the next five frames end exactly on the 30th, which
        // brings the third report. Now that the fake bans, this one closes the session, once; the
        // two earlier reports left it open.
        core.ban_on_malformed = true;
        for (int i = 0; i < 5; ++i) {
            Http::dispatch_ws_message(core, session, c.frame, false, false, &guard);
        }
        EXPECT_EQ(session->Closes(), 1);
    }
    // Well-formed frames, known or not, count for nothing.
    mvtest::FakeProcessor core;
    auto session = DispatchSession();
    Http::ws_input_guard guard;
    guard.logged_on = true;
    // 60 frames from one address: if well-formed ones counted, six reports would appear among the
    // calls.
    for (int i = 0; i < 30; ++i) {
        Http::dispatch_ws_message(core, session, R"({"ping":{}})", false, false, &guard);
        Http::dispatch_ws_message(core, session, R"({"group_list":{}})", false, false, &guard);
    }
    for (const auto& call : core.SessionCalls()) EXPECT_NE(call.op, "ReportMalformedInput");
}

// Reconnecting does not start the count afresh: broken frames of one address count together,
// whichever connection sent them, and the lines of every connection share one budget.
TEST(WsDispatchTest, BrokenFramesCountPerAddress) {
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime time(clock);
    clock.Advance(std::chrono::hours(1));
    const std::string kBroken = R"({"schedule_connect":{"tag":"t","decline":"yes"}})";
    mvtest::LogCapture log(kErrorLog);
    mvtest::FakeProcessor core;
    // Four connections of five frames each make 20 from one address. Each has its own guard and
    // stays below ten, so a count kept in the guard or session would never report.
    for (int connection = 0; connection < 4; ++connection) {
        auto session = DispatchSession("127.2.0.1");
        Http::ws_input_guard guard;
        guard.logged_on = true;  // a logged-on session's frames reach their records
        for (int i = 0; i < 5; ++i) {
            Http::dispatch_ws_message(core, session, kBroken, false, false, &guard);
        }
    }
    int reports = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& call : core.SessionCalls()) reports += call.op == "ReportMalformedInput";
    EXPECT_EQ(reports, 2);  // after the 10th and the 20th
    EXPECT_EQ(log.Lines().size(), Common::SourceLogThrottle::kDefaultBurst) << log.Text();
    // Another address has a budget and a count of its own.
    auto other = DispatchSession("127.2.0.2");
    Http::ws_input_guard guard;
    guard.logged_on = true;
    Http::dispatch_ws_message(core, other, kBroken, false, false, &guard);
    // Exactly one more line: the spent budget of the first address does not silence the second.
    EXPECT_EQ(log.Lines().size(), Common::SourceLogThrottle::kDefaultBurst + 1) << log.Text();
}

}  // namespace
