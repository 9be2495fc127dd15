// The administration console's snapshot of the whole server: identity and uptime, row counts of
// the directory, the sessions of the client registry, and the core's statistics documents.
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/JsonParse.h"
#include "common/db/connection.h"
#include "common/db/query.h"
#include "processor/IProcessor.h"
#include "processor/admin/API.h"
#include "processor/admin/AdminDirectory.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {
namespace {

using Json = nlohmann::json;

// When the process started. Set by static initialisation, before any thread exists, and only
// read afterwards; a core rebuilt in the same process keeps counting from here.
const auto kStartedAtSystem = std::chrono::system_clock::now();
// Uptime is measured on the steady clock, so setting the system time doesn't make it jump or run
// backwards. The system clock above serves only for the start time shown.
const auto kStartedAtSteady = std::chrono::steady_clock::now();

// Shown when the server information names no download page.
constexpr std::string_view kDownloadPage = "https://meridvolta.ru/server/download/";

// A fixed list of event names, sent in this order; it doesn't say that any of them has happened.
constexpr std::string_view kAuditEvents[] = {
    "user.created",       "user.updated",       "group.created",
    "group.updated",      "conference.created", "conference.updated",
    "conference.started", "conference.joined",  "conference.left"};

// Expects a statement that gives one number in its first column. A failed read is passed to the
// log call and counts as 0, so the dashboard is still built. Closing q leaves it ready for the
// next count.
int64_t CountRows(db::query& q, std::string_view sql) {
    int64_t count = 0;
    q.prepare(sql);
    if (q.step()) count = q.get_int64(0);
    AdminDirectory::LogFailedRead("GetAdminDashboard", q.finish());
    q.close();
    return count;
}

// A core document as a JSON value; an empty object when it is not an object.
Json Document(const std::string& text) {
    // One unreadable document costs only its own section: readers of the empty object get their
    // fallbacks.
    Json doc;
    if (!Common::ParseJson(text, doc) || !doc.is_object()) return Json::object();
    return doc;
}

// Covers a missing key and an explicit null. A value of another type isn't covered: get throws,
// for example on a string where int32_t is asked for.
template <typename T>
T ValueOr(const Json& doc, const char* key, T fallback) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return fallback;
    return it->get<T>();
}

int64_t MillisSinceEpoch(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string API::GetAdminDashboard() {
    db::connection conn(db::dbms::sqlite, AdminDirectory::MainDbPath());
    db::query q(conn);

    int64_t command = 0, blob = 0, media = 0;
    // The counts and the total come from this one copy, so they describe the same moment. A
    // connection of none of the three types is in the total only.
    const std::vector<Client> snapshot = clients_.GetClients();
    for (const Client& c : snapshot) {
        if (c.connection_type == ConnectionType::ctCommand) ++command;
        if (c.connection_type == ConnectionType::ctBlob) ++blob;
        if (c.connection_type == ConnectionType::ctMedia) ++media;
    }

    // Read once and used for the server, conferences and webrtc sections, so conferences.live and
    // webrtc.conferences always show the same number.
    const Json info = Document(processor_.GetServerInfo(true));
    Json relay = Document(processor_.GetMediaStats());
    // Document always returns an object, so the key can be set even when the statistics couldn't
    // be read; the section then holds just this time.
    relay["sample_time_ms"] = MillisSinceEpoch(std::chrono::system_clock::now());

    const auto uptime = std::chrono::steady_clock::now() - kStartedAtSteady;
    Json doc = Json::object();
    doc["server"] = {
        {"admin_email", ValueOr<std::string>(info, "admin_email", "")},
        {"has_updates", ValueOr<bool>(info, "has_updates", false)},
        {"online", true},
        {"started_at_ms", MillisSinceEpoch(kStartedAtSystem)},
        {"system", ValueOr<std::string>(info, "system", "")},
        {"update_url", ValueOr<std::string>(info, "update_url", std::string(kDownloadPage))},
        {"uptime_ms", std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count()},
        {"uptime_sec", std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - kStartedAtSteady)
                           .count()},
        {"version", ValueOr<std::string>(info, "server_version", "")}};

    // A table name can't be a bound parameter, so it is joined into the SQL; pass only literals
    // from this code. counts("groups") runs "select count(id) from groups", then the same with
    // each deleted condition. These are three separate reads, so a write in between can leave
    // active plus deleted different from total.
    const auto counts = [&q](std::string_view table) {
        const std::string from = " from " + std::string(table);
        return Json{
            {"total", CountRows(q, "select count(id)" + from)},
            {"active", CountRows(q, "select count(id)" + from + " where deleted is null")},
            {"deleted", CountRows(q, "select count(id)" + from + " where deleted is not null")}};
    };
    doc["users"] = counts("clients");
    // Counts command connections in the registry, not rows of the clients table. It must follow
    // the line above, which assigns the whole object.
    doc["users"]["online"] = command;
    doc["groups"] = counts("groups");
    doc["conferences"] = counts("conferences");
    doc["conferences"]["live"] = ValueOr<int32_t>(info, "active_webrtc_conferences", 0);

    doc["call_statistics"] = Document(processor_.GetConferenceStatistics());
    doc["sessions"] = {
        {"blob", blob}, {"command", command}, {"total", snapshot.size()}, {"ws_media", media}};
    // relay is empty of use after this move, so its time stamp had to be set earlier.
    doc["media"] = std::move(relay);
    doc["storage"] = Document(processor_.GetStorageStats());
    doc["can"] = Document(processor_.GetCanStats());
    doc["webrtc"] = {{"audio_peers", ValueOr<int32_t>(info, "active_webrtc_audio_peers", 0)},
                     {"conferences", ValueOr<int32_t>(info, "active_webrtc_conferences", 0)},
                     {"peers", ValueOr<int32_t>(info, "active_webrtc_peers", 0)},
                     {"publishers", ValueOr<int32_t>(info, "active_webrtc_publishers", 0)},
                     {"subscribers", ValueOr<int32_t>(info, "active_webrtc_subscribers", 0)},
                     {"video_peers", ValueOr<int32_t>(info, "active_webrtc_video_peers", 0)}};
    Json events = Json::array();
    for (std::string_view e : kAuditEvents) events.push_back(e);
    doc["audit_events"] = std::move(events);
    // By default dump throws on a string that isn't valid UTF-8; with replace, the bad bytes
    // become U+FFFD and the rest of the snapshot is still sent.
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Processor
