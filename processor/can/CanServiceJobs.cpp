// Jobs submitted for a conference with service tokens, and the diagnostics messages through
// which a browser client becomes a control node.
#include "processor/can/CanServiceJobs.h"

#include <spdlog/spdlog.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "processor/can/CanText.h"
#include "processor/registry/Client.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& DiagnosticsLog() { return Common::SourceLogThrottle::Shared(); }

}  // namespace

using nlohmann::json;

namespace {

// Jobs that act on a conference as a service account: the account is fixed per job type, so a
// submitter cannot have a token minted for any other account.
struct MediaJob {
    std::string_view job_type;
    std::string_view account;
    bool needs_conference;
};
constexpr MediaJob kMediaJobs[] = {
    {"recording.start", "recorder", true},
    {"transcriber.start", "transcriber", false},
};

// The payload member naming the conference a media job was made for, by id.
constexpr std::string_view kConferenceId = "conference_id";
constexpr std::string_view kDiagHello = "client_diag_hello";
constexpr std::string_view kDiagReport = "client_diag_report";
constexpr std::string_view kDiagEvent = "client_diag_event";
constexpr size_t kMaxDiagCapabilities = 32;
constexpr size_t kMaxDiagTextBytes = 256;
// A browser's diagnostics handed on to a worker; larger data is dropped.
constexpr size_t kMaxDiagDataBytes = 64 * 1024;

const MediaJob* FindMediaJob(std::string_view type) {
    for (const MediaJob& m : kMediaJobs) {
        if (m.job_type == type) return &m;
    }
    return nullptr;
}

std::string Refuse(int code, json reply, std::string_view message, int* status) {
    if (status) *status = code;
    reply["message"] = message;
    reply["result"] = code;
    return CanText::Dump(reply);
}

bool IsTextOrAbsent(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_string();
}

}  // namespace

CanServiceJobs::CanServiceJobs(const Parts& parts)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      can_(parts.can),
      clients_(parts.clients),
      issueServiceToken_(parts.issueServiceToken),
      activeConferenceSession_(parts.activeConferenceSession),
      followConference_(parts.followConference),
      chatMuteUpdate_(parts.chatMuteUpdate) {}

bool CanServiceJobs::HandleClientCommand(const Session& session, std::string_view frame) {
    json doc;
    if (!Common::ParseJson(frame, doc) || !doc.is_object()) return false;
    const auto mute = doc.find("chat_mute_update");
    if (mute != doc.end() && mute->is_object()) {
        chatMuteUpdate_(session, *mute);
        return true;
    }
    return HandleClientDiagnostics(session, doc);
}

std::string CanServiceJobs::SubmitJob(std::string_view body, int* status) {
    json request;
    if (!can_.IsEnabled() || !Common::ParseJson(body, request) || !request.is_object() ||
        !IsTextOrAbsent(request, "job_type")) {
        return can_.SubmitJobJson(body, status);
    }
    const std::string jobType = CanText::Text(request, "job_type");
    if (FindMediaJob(jobType) == nullptr) {
        // A conference's identity in a job is the server's alone.
        if (const auto p = request.find("payload"); p != request.end() && p->is_object()) {
            p->erase(std::string(kConferenceId));
        }
        return can_.SubmitJobJson(CanText::Dump(request), status);
    }

    json payload = request.contains("payload") && request["payload"].is_object()
                       ? request["payload"]
                       : json::object();
    if (std::string refusal = PrepareJob(jobType, payload, status); !refusal.empty()) {
        return refusal;
    }
    request["payload"] = std::move(payload);
    return can_.SubmitJobJson(CanText::Dump(request), status);
}

std::string CanServiceJobs::PrepareJob(const std::string& jobType, json& payload, int* status) {
    const MediaJob* media = FindMediaJob(jobType);
    if (media == nullptr) return {};
    if (!payload.is_object()) payload = json::object();
    if (!IsTextOrAbsent(payload, "conference_tag")) {
        return Refuse(400, json::object(), "Invalid CAN job JSON", status);
    }
    if (!CanText::CarriesCredentials(payload)) {
        const std::string account(media->account);
        std::string token;
        std::string refusal;
        if (!issueServiceToken_(account, token, refusal)) {
            return Refuse(400,
                          {{"error", refusal}, {"job_type", jobType}, {"service_account", account}},
                          "Cannot issue service token", status);
        }
        payload["auth"] = {{"access_token", token}, {"type", "bearer"}};
    }
    payload.erase(std::string(kConferenceId));
    const std::string tag = CanText::Text(payload, "conference_tag");
    if (tag.empty() && media->needs_conference) {
        return Refuse(400, {{"job_type", jobType}},
                      "conference_tag is required for recording.start", status);
    }
    if (!tag.empty()) {
        const int64_t sessionId = activeConferenceSession_(tag);
        if (sessionId < 1) {
            system_->warn(
                "CAN media job rejected without active conference statistics session (job_type: "
                "{0}, conference: {1})",
                jobType, tag);
            return Refuse(409, {{"conference_tag", tag}, {"job_type", jobType}},
                          "Active conference session not found", status);
        }
        payload["conference_session_id"] = sessionId;
        // What the job reports later belongs to this conference wherever its state has gone by
        // then, never to the tag's next holder. A tag no live conference holds gives none.
        if (const int64_t conferenceId = followConference_ ? followConference_(tag) : 0;
            conferenceId > 0) {
            payload[std::string(kConferenceId)] = conferenceId;
        }
    }
    return {};
}

// ---- client diagnostics ----

namespace {

std::vector<std::string> DiagCapabilities(const json& body) {
    std::vector<std::string> caps;
    if (const auto it = body.find("capabilities"); it != body.end() && it->is_array()) {
        for (const json& e : *it) {
            if (!e.is_string() || e.get_ref<const std::string&>().size() > kMaxDiagTextBytes) {
                continue;
            }
            caps.push_back(e.get<std::string>());
            if (caps.size() == kMaxDiagCapabilities) break;
        }
    }
    if (caps.empty()) caps.emplace_back("client-diagnostics");
    return caps;
}

// The first member of a diagnostics body present with a type it may not have: the texts
// ("node_id" and "version" of a hello, "job_id" and "status" of a report or event) and a
// report's "data" (an object, or null for none). Empty when each has its type.
std::string_view MistypedMember(std::string_view kind, const json& body) {
    using Texts = std::array<std::string_view, 2>;
    const bool hello = kind == kDiagHello;
    for (std::string_view key : hello ? Texts{"node_id", "version"} : Texts{"job_id", "status"}) {
        if (!IsTextOrAbsent(body, key)) return key;
    }
    if (hello) return {};
    const auto data = body.find("data");
    if (data != body.end() && !data->is_object() && !data->is_null()) return "data";
    return {};
}

}  // namespace

bool CanServiceJobs::HandleClientDiagnostics(const Session& session, const json& frame) {
    std::string_view kind;
    for (std::string_view k : {kDiagHello, kDiagReport, kDiagEvent}) {
        if (frame.contains(k)) {
            kind = k;
            break;
        }
    }
    if (kind.empty()) return false;
    const Client client = clients_.GetClient(session);
    if (client.id == -1) {
        Common::LogFromSource(DiagnosticsLog(), LogSource(session.get()), *error_,
                              spdlog::level::warn,
                              "Processor::HandleClientDiagnosticCommand :: diag {} from "
                              "unauthorized session",
                              kind == kDiagHello ? "hello" : "report");
        return true;
    }
    const json& body = frame.at(std::string(kind));
    if (!body.is_object()) return true;
    // Nothing is registered, reported or submitted from a body that breaks its own shape.
    if (const std::string_view member = MistypedMember(kind, body); !member.empty()) {
        Common::LogFromSource(DiagnosticsLog(), LogSource(session.get()), *error_,
                              spdlog::level::warn,
                              "Processor::HandleClientDiagnosticCommand :: diag {} with a member "
                              "of the wrong type ({}) from client {}; ignored",
                              kind == kDiagHello ? "hello" : "report", member, client.id);
        return true;
    }

    if (kind == kDiagHello) {
        // The id is the server's, never the client's: a browser cannot take a worker's name.
        const std::string nodeId = fmt::format("web-client-{}-{}", client.id, client.connection_id);
        std::string version = CanText::Text(body, "version");
        if (version.size() > kMaxDiagTextBytes) version.clear();
        can_.RegisterControlNode(session, nodeId, version, DiagCapabilities(body));
        const json answer = {
            {"client_diag_hello_response",
             {{"node_id", nodeId}, {"result", 1}, {"role", std::string(CanText::kBrowserRole)}}}};
        session->write(CanText::Dump(answer));
        return true;
    }

    json data = json::object();
    if (const auto it = body.find("data"); it != body.end() && it->is_object()) data = *it;
    data["client_id"] = client.id;
    data["connection_id"] = client.connection_id;
    data["client_socket"] = session->client_ip() + ":" + session->client_port();
    const std::string jobId = CanText::Text(body, "job_id");
    if (!jobId.empty()) {
        std::string status = CanText::Text(body, "status");
        if (status.empty()) status = kind == kDiagReport ? "completed" : "event";
        const json report = {{"data", std::move(data)},
                             {"job_id", jobId},
                             {"status", status},
                             {"type", "job_event"}};
        can_.Message(session, CanText::Dump(report));
        return true;
    }
    if (kind != kDiagEvent) return true;
    // Only while a collector is free to take it at once: diagnostics left waiting would fill
    // the job table (a client may send them as fast as it likes) until they expire.
    if (!can_.HasIdleNode("diagnostics", "client-diagnostics")) return true;
    std::string payload = CanText::Dump(data);
    if (payload.size() > kMaxDiagDataBytes) return true;
    const json job = {{"job_type", "client.diag.event"},
                      {"payload", std::move(data)},
                      {"required_capability", "client-diagnostics"},
                      {"target_role", "diagnostics"}};
    int status = 0;
    can_.SubmitJobJson(CanText::Dump(job), &status);
    return true;
}

}  // namespace Processor
