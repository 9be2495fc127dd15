// Partner rooms: a conference of the server that a partner manages by its own identifier, with
// a teacher link and a student link. Every read and write is limited to the calling partner's
// own rooms, keyed by the partner and its external id: another partner's room is out of sight,
// and the same identifier names a room of its own.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/JsonParse.h"
#include "common/LogText.h"
#include "common/Logger.h"
#include "common/URLDecode.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "integration/IntegrationManager.h"
#include "integration/PartnerStore.h"
#include "integration/PartnerText.h"
#include "integration/RoomDocuments.h"
#include "processor/IProcessor.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/FieldRules.h"

namespace Integration {
namespace {

enum class Action { kRoom, kCancel, kClose, kStatus };

struct Suffix {
    std::string_view text;
    Action action;
};
constexpr std::array kSuffixes{Suffix{"/cancel", Action::kCancel},
                               Suffix{"/close", Action::kClose},
                               Suffix{"/status", Action::kStatus}};

constexpr size_t kMaxExternalId = 255;
constexpr int kTagDraws = 16;
constexpr size_t kTagRandomBytes = 4;
constexpr size_t kJoinTokenBytes = 24;
// Bits 24-27 of a partner room's conference grant word hold this value whatever the partner
// sent; bit 20 deactivates the conference.
constexpr uint32_t kPartnerRoomMask = 0x0F000000;
constexpr uint32_t kPartnerRoomBits = 0x05000000;
constexpr uint32_t kDeactivated = 0x00100000;

std::string TextOr(const nlohmann::json& body, const char* key, std::string fallback) {
    const auto it = body.find(key);
    return it == body.end() ? fallback : it->get<std::string>();
}

// The member `key` as a whole number from `low` to `high`, `fallback` when absent; nothing for
// a fraction, a number out of that range or another JSON type (never cut down to fit).
std::optional<int64_t> IntOr(const nlohmann::json& body, const char* key, int64_t fallback,
                             int64_t low, int64_t high) {
    const auto it = body.find(key);
    if (it == body.end()) return fallback;
    int64_t value = 0;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(high)) return std::nullopt;
        value = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<int64_t>();
    } else {
        return std::nullopt;
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

// The "display_name" of the body's member `key` when that is an object, trimmed; empty when
// the member is absent or not an object.
std::string ReadDisplayName(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_object()) return {};
    return Trim(TextOr(*it, "display_name", {}));
}

// The conference as stored now: edits made elsewhere (the administration API, clients) are
// kept when a room route saves it again.
struct ConferenceRow {
    std::string name;
    std::string tag;
    std::string descr;
    std::string avatar;
    int64_t founder = 0;
    int type = 0;
    int grants = 0;
};

std::optional<ConferenceRow> ReadConference(const std::string& mainDbPath, int64_t id) {
    db::connection conn(db::dbms::sqlite, mainDbPath);
    db::query q(conn);
    q.prepare(
        "select name, tag, coalesce(descr, ''), coalesce(avatar, ''), founder_id, type, grants "
        "from conferences where id = ? and deleted is null");
    db::bind(q, id);
    if (!q.step()) return std::nullopt;
    return ConferenceRow{q.get_string(0), q.get_string(1), q.get_string(2), q.get_string(3),
                         q.get_int64(4),  q.get_int32(5),  q.get_int32(6)};
}

// The conference as it was before a room change whose own row could not be written: the two
// writes are undone together. A failed undo is logged; the reply already reports the failure.
void RestoreConference(Processor::IProcessor& processor, int64_t id, const ConferenceRow& row) {
    std::string refusal;
    if (processor.SavePartnerConference(static_cast<long>(id), row.name, row.tag, row.descr,
                                        static_cast<long>(row.founder), row.type, row.grants,
                                        row.avatar, refusal) <= 0) {
        Common::GetLogger(Common::kErrorLogger)
            ->error("Rooms :: Conference {0:d} was not restored: {1}", id,
                    Common::EscapeForLog(refusal));
    }
}

}  // namespace

// Gives the claimed room back to the requests waiting for it.
struct IntegrationManager::RoomRelease {
    IntegrationManager& manager;
    const RoomKey& key;
    ~RoomRelease() {
        {
            const std::lock_guard lock(manager.roomMutex_);
            manager.busyRooms_.erase(key);
        }
        manager.roomReleased_.notify_all();
    }
};

std::string IntegrationManager::Rooms(int64_t partner, int method, std::string_view rest,
                                      std::string_view text, int* status) {
    Action action = Action::kRoom;
    std::string_view idPart = rest;
    for (const Suffix& s : kSuffixes) {
        if (rest.size() > s.text.size() && rest.ends_with(s.text)) {
            action = s.action;
            idPart = rest.substr(0, rest.size() - s.text.size());
            break;
        }
    }
    const std::string externalId = Common::URLDecode(idPart);
    if (externalId.empty() || externalId.size() > kMaxExternalId) {
        return Refuse(status, 400, "external_id is required");
    }

    // Requests on one room wait for each other; the claim ends with this request. A room is
    // the partner's own: another partner's room under the same identifier is another room.
    const RoomKey key{partner, externalId};
    {
        std::unique_lock lock(roomMutex_);
        roomReleased_.wait(lock, [&] { return busyRooms_.count(key) == 0; });
        busyRooms_.insert(key);
    }
    const RoomRelease release{*this, key};
    db::connection conn(db::dbms::sqlite, dbPath_);
    Room room;
    const bool found = ReadRoom(conn, externalId, partner, room);
    if (action == Action::kRoom && method == kPut) {
        if (found) return WriteJson(RoomJson(room));
        return CreateRoom(conn, partner, externalId, text, status);
    }
    if (!found) return Refuse(status, 404, "Room not found");
    switch (action) {
        case Action::kRoom:
            if (method == kGet) return WriteJson(RoomJson(room));
            if (method == kPatch) return UpdateRoom(conn, room, text, status);
            break;
        case Action::kCancel:
            if (method == kPost) return CancelRoom(conn, room, status);
            break;
        case Action::kClose:
            if (method == kPost) return CloseRoom(conn, room, status);
            break;
        case Action::kStatus:
            if (method == kGet) return RoomStatus(room);
            break;
    }
    return Refuse(status, 404, "Integration endpoint not found");
}

std::string IntegrationManager::CreateRoom(db::connection& conn, int64_t partner,
                                           const std::string& externalId, std::string_view text,
                                           int* status) {
    // Any body that is not a JSON object counts as an empty one: every member has a default.
    nlohmann::json body;
    if (!Common::ParseJson(text, body) || !body.is_object()) body = nlohmann::json::object();
    const std::string name = TextOr(body, "name", externalId);
    const std::string title = TextOr(body, "title", name);
    const std::string description = TextOr(body, "description", {});
    const std::string startsAt = TextOr(body, "starts_at", {});
    const std::string endsAt = TextOr(body, "ends_at", {});
    const std::string teacherName = ReadDisplayName(body, "teacher");
    const std::string studentName = ReadDisplayName(body, "student");
    const std::optional<int64_t> typeRead = IntOr(
        body, "type", 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    const std::optional<int64_t> grantsRead =
        IntOr(body, "grants", 0, std::numeric_limits<int32_t>::min(),
              std::numeric_limits<uint32_t>::max());
    if (!typeRead || !grantsRead) {
        return Refuse(status, 400, "type and grants must be whole numbers in range");
    }
    // The title and description are the conference's: its save below checks them.
    if (std::string why = Processor::FieldRules::RoomRefusal(
            {teacherName, studentName, startsAt, endsAt});
        !why.empty()) {
        return Refuse(status, 400, why);
    }
    const int type = static_cast<int>(*typeRead);
    const uint32_t grants =
        (static_cast<uint32_t>(*grantsRead) & ~kPartnerRoomMask) | kPartnerRoomBits;

    std::string tag;
    for (int i = 0; i < kTagDraws && tag.empty(); ++i) {
        std::string candidate = "lesson-" + RandomText(kTagRandomBytes, true);
        if (conferences_.GetConferenceId(Processor::ConferenceKey::Tag(candidate)) == -1)
            tag = std::move(candidate);
    }
    const std::string teacherToken = RandomText(kJoinTokenBytes, false);
    const std::string studentToken = RandomText(kJoinTokenBytes, false);
    if (tag.empty() || teacherToken.empty() || studentToken.empty()) {
        return Refuse(status, 500, "Cannot generate room credentials");
    }

    std::string refusal;
    const long conferenceId =
        processor_.SavePartnerConference(0, title, tag, description, static_cast<long>(partner),
                                         type, static_cast<int>(grants), "", refusal);
    if (conferenceId <= 0) {
        return Refuse(status, 400, refusal.empty() ? "Conference was not saved" : refusal);
    }
    const int64_t now = NowSeconds();
    const db::result r = db::exec(
        conn,
        "insert into rooms(external_id, conference_id, founder_id, conference_type, "
        "conference_grants, tag, title, description, avatar, starts_at, ends_at, status, "
        "teacher_token, student_token, teacher_display_name, student_display_name, created_at, "
        "updated_at) values (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?, 'scheduled', ?, ?, ?, ?, ?, ?)",
        externalId, static_cast<int64_t>(conferenceId), partner, type, static_cast<int>(grants),
        tag, title, description, startsAt, endsAt, teacherToken, studentToken, teacherName,
        studentName, now, now);
    Room room;
    if (!r || !ReadRoom(conn, externalId, partner, room)) {
        // A conference without its room would be a stray nobody manages: it goes again.
        error_->error("IntegrationManager :: Room of conference {0} not stored, conference "
                      "removed: {1}",
                      tag, r ? "row not found again" : r.message());
        processor_.DeleteConf(std::to_string(conferenceId));
        return Refuse(status, 500, "Room could not be stored");
    }
    return WriteJson(RoomJson(room));
}

std::string IntegrationManager::UpdateRoom(db::connection& conn, const Room& room,
                                           std::string_view text, int* status) {
    nlohmann::json body;
    if (!Common::ParseJson(text, body) || !body.is_object()) {
        return Refuse(status, 400, "Bad request");
    }
    const std::string title = TextOr(body, "title", room.title);
    const std::string startsAt = TextOr(body, "starts_at", room.starts_at);
    const std::string endsAt = TextOr(body, "ends_at", room.ends_at);
    const std::string teacherName = body.contains("teacher") ? ReadDisplayName(body, "teacher")
                                                             : room.teacher_display_name;
    const std::string studentName = body.contains("student") ? ReadDisplayName(body, "student")
                                                             : room.student_display_name;
    // Only what the body changes is checked: texts stored before the bounds stay as they are.
    Processor::FieldRules::RoomTexts given;
    if (body.contains("teacher")) given.teacher_name = teacherName;
    if (body.contains("student")) given.student_name = studentName;
    if (body.contains("starts_at")) given.starts_at = startsAt;
    if (body.contains("ends_at")) given.ends_at = endsAt;
    if (std::string why = Processor::FieldRules::RoomRefusal(given); !why.empty()) {
        return Refuse(status, 400, why);
    }
    std::optional<ConferenceRow> before;
    if (title != room.title) {
        before = ReadConference(mainDbPath_, room.conference_id);
        const auto& row = before;
        if (!row) return Refuse(status, 400, "Conference not found");
        std::string refusal;
        if (processor_.SavePartnerConference(static_cast<long>(room.conference_id), title, row->tag,
                                             row->descr, static_cast<long>(row->founder), row->type,
                                             row->grants, row->avatar, refusal) <= 0) {
            return Refuse(status, 400, refusal.empty() ? "Conference was not saved" : refusal);
        }
    }
    const db::result r = db::exec(
        conn,
        "update rooms set title = ?, starts_at = ?, ends_at = ?, teacher_display_name = ?, "
        "student_display_name = ?, updated_at = ? where external_id = ? and founder_id = ?",
        title, startsAt, endsAt, teacherName, studentName, NowSeconds(), room.external_id,
        room.founder_id);
    if (!r && before) RestoreConference(processor_, room.conference_id, *before);
    return Reload(conn, room, r, status);
}

std::string IntegrationManager::CancelRoom(db::connection& conn, const Room& room, int* status) {
    uint32_t grants = static_cast<uint32_t>(room.conference_grants) | kDeactivated;
    // A conference removed elsewhere has nothing left to deactivate; the room is cancelled all
    // the same.
    const std::optional<ConferenceRow> before = ReadConference(mainDbPath_, room.conference_id);
    if (const auto& row = before) {
        grants = static_cast<uint32_t>(row->grants) | kDeactivated;
        std::string refusal;
        if (processor_.SavePartnerConference(static_cast<long>(room.conference_id), row->name,
                                             row->tag, row->descr, static_cast<long>(row->founder),
                                             row->type, static_cast<int>(grants), row->avatar,
                                             refusal) <= 0) {
            return Refuse(status, 400, refusal.empty() ? "Conference was not saved" : refusal);
        }
    }
    const int64_t now = NowSeconds();
    const db::result r = db::exec(
        conn,
        "update rooms set status = 'cancelled', conference_grants = ?, cancelled_at = ?, "
        "updated_at = ? where external_id = ? and founder_id = ?",
        static_cast<int>(grants), now, now, room.external_id, room.founder_id);
    if (!r && before) RestoreConference(processor_, room.conference_id, *before);
    return Reload(conn, room, r, status);
}

std::string IntegrationManager::CloseRoom(db::connection& conn, const Room& room, int* status) {
    processor_.ShutdownConf(std::to_string(room.conference_id));
    const int64_t now = NowSeconds();
    const db::result r = db::exec(
        conn,
        "update rooms set status = 'closed', closed_at = ?, updated_at = ? where external_id = ? "
        "and founder_id = ?",
        now, now, room.external_id, room.founder_id);
    return Reload(conn, room, r, status);
}

std::string IntegrationManager::RoomStatus(const Room& room) {
    const std::vector<std::string> active = processor_.GetActiveConferenceTags();
    // Live only while its own conference runs under the tag.
    const bool live = conferences_.GetConferenceId(Processor::ConferenceKey::Tag(room.tag)) ==
                          room.conference_id &&
                      std::find(active.begin(), active.end(), room.tag) != active.end();
    nlohmann::json doc = RoomJson(room);
    doc["stored_status"] = room.status;
    doc["status"] = live && room.status == "scheduled" ? "active" : room.status;
    doc["live"] = live;
    return WriteJson(doc);
}

std::string IntegrationManager::Reload(db::connection& conn, const Room& room,
                                       const db::result& written, int* status) {
    if (!written) {
        error_->error("IntegrationManager :: Room {0} not updated: {1}", room.tag,
                      written.message());
        return Refuse(status, 500, "Room could not be stored");
    }
    Room now;
    if (!ReadRoom(conn, room.external_id, room.founder_id, now)) {
        return Refuse(status, 404, "Room not found");
    }
    return WriteJson(RoomJson(now));
}

}  // namespace Integration
