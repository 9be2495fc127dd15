/*
 * Keeps each user's muted chats in the main database and tells the user's clients about them.
 * Update validates a request, stores or deletes the row and then sends the outcome: a refusal or a
 * failed store to the asking session, a success to the owner's command sessions. SendList gives
 * one session the stored list, IsMuted looks up a single chat, and MoveConference carries mutes
 * over to a new conference key. Rows are found by owner, target type and target key, so the key
 * must have the same form in each of these.
 */
#include "processor/messaging/ChatMutes.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/LogText.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/IWSSession.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

constexpr std::string_view kContact = "contact";
constexpr std::string_view kConference = "conference";

// Reads an optional member of the expected type; false (no answer) when it has another type.
template <typename T>
bool ReadMember(const nlohmann::json& request, const char* key, T& out) {
    const auto it = request.find(key);
    // An absent or null member leaves `out` as the caller set it, so a request without "muted"
    // counts as false, an unmute.
    if (it == request.end() || it->is_null()) return true;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return false;
    } else {
        if (!it->is_string()) return false;
    }
    out = it->template get<T>();
    return true;
}

// A contact key as strtoll reads it; the key is rewritten to the number read when there is one.
bool CheckContact(std::string& key, int64_t self) {
    // `begin` points into `key`, so `whole` has to be worked out before the key is overwritten.
    // The length comparison catches an embedded zero byte, at which strtoll stops as if the text
    // had ended. "+42" is accepted and becomes "42"; "12abc" is refused, yet leaves "12" in the
    // key for the answer. Zero, negative numbers and the user's own id are refused too.
    const char* begin = key.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good key.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    const bool whole = *end == '\0' && static_cast<size_t>(end - begin) == key.size();
    key = std::to_string(value);
    return whole && value > 0 && value != self;
}

std::string Dump(const nlohmann::json& frame) {
    // Client text may hold invalid UTF-8, on which the default handler throws; here such bytes are
    // written as the replacement character.
    return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string ChatMutes::ChatKey(std::string_view targetType, std::string_view targetKey) {
    // Contact 42 gives "dm:42". Any type other than "contact" gets the "conf:" prefix, including
    // an unknown one in a refused request.
    return std::string(targetType == kContact ? "dm:" : "conf:") + std::string(targetKey);
}

void ChatMutes::Update(const std::shared_ptr<IWSSession>& session, const nlohmann::json& request) {
    const int64_t owner = clients_.GetClient(session).id;
    if (owner == -1) {
        if (auto log = spdlog::get("Error"))
            Common::LogFromSource(RefusalLog(), LogSource(session.get()), *log,
                                  spdlog::level::warn,
                                  "Processor::UpdateChatMute :: request from unauthorized session");
        return;
    }
    std::string type;
    std::string key;
    bool muted = false;
    std::string requestId;
    if (!ReadMember(request, "target_type", type) || !ReadMember(request, "target_key", key) ||
        !ReadMember(request, "muted", muted) || !ReadMember(request, "request_id", requestId)) {
        if (auto log = spdlog::get("Error"))
            log->debug("Processor::UpdateChatMute :: request with values of the wrong type");
        return;
    }
    // Stays false for a type that is neither of the two, so such a request is answered as an
    // invalid target.
    bool valid = false;
    if (type == kContact) {
        valid = CheckContact(key, owner);
    } else if (type == kConference) {
        valid = !key.empty() && key.size() <= kMaxConferenceKey &&
                key.find('\0') == std::string::npos;
    }
    // Built after CheckContact has rewritten the key, so the client gets the number in the form
    // that is stored. Refusals and failures reuse this object and change only "error" or "result".
    nlohmann::json answer = {{"chat_key", ChatKey(type, key)}, {"muted", muted},
                             {"request_id", requestId},        {"result", valid ? 1 : 0},
                             {"target_key", key},              {"target_type", type}};
    if (!valid) {
        answer["error"] = "invalid_target";
        session->write(Dump({{"chat_mute_update", answer}}));
        return;
    }
    {
        db::connection conn(db::dbms::sqlite, mainDb_);
        db::transaction tx(conn);
        db::result r = tx.start();
        // `r` runs through start, statement and commit: the first failure skips the remaining
        // steps and reaches the single error branch. Deleting a row that is not there is no
        // failure in SQLite, so unmuting a chat that was not muted succeeds as well.
        if (r) {
            r = muted ? db::exec(conn,
                                 "insert or replace into chat_mutes (owner_id, target_type, "
                                 "target_key, updated_at) values (?, ?, ?, ?)",
                                 owner, type, key, static_cast<int64_t>(std::time(nullptr)))
                      : db::exec(conn,
                                 "delete from chat_mutes where owner_id = ? and target_type = ? "
                                 "and target_key = ?",
                                 owner, type, key);
        }
        if (r) r = tx.commit();
        if (!r) {
            // The asking client hears of the failure: it is not told the chat is (un)muted.
            if (auto log = spdlog::get("Error"))
                log->error("UpdateChatMute :: store failed (owner_id: {0}, error: {1})", owner,
                           r.message());
            answer["result"] = 0;
            session->write(Dump({{"chat_mute_update", answer}}));
            return;
        }
    }
    const std::string frame = Dump({{"chat_mute_update", answer}});
    // The text is serialized once, and each session is handed its own copy.
    for (const auto& s : clients_.GetCommandSessions(owner)) s->write(std::string(frame));
    if (auto log = spdlog::get("System")) {
        // Throttled by user id rather than by session, so a user's several connections share one
        // allowance.
        Common::LogFromSource(
            RefusalLog(), static_cast<uint64_t>(owner), *log, spdlog::level::info,
            "UpdateChatMute :: updated (owner_id: {0}, target_type: {1}, target_key: {2}, muted: "
            "{3})",
            owner, type, key, muted ? "true" : "false");
    }
}

void ChatMutes::SendList(const std::shared_ptr<IWSSession>& session) {
    const int64_t owner = clients_.GetId(session);
    if (owner == 0) return;  // not logged on
    nlohmann::json items = nlohmann::json::array();
    db::connection conn(db::dbms::sqlite, mainDb_, db::reuse::thread);  // once per logon
    db::query q(conn);
    q.prepare(
        "select target_type, target_key from chat_mutes where owner_id = ? order by target_type, "
        "target_key");
    db::bind(q, owner);
    // step() ends the loop at the last row and on an error alike; finish() tells the two apart.
    // The ordering puts "conference" entries before "contact" ones.
    while (q.step()) {
        std::string type = q.get_string(0);
        std::string key = q.get_string(1);
        items.push_back({{"chat_key", ChatKey(type, key)}, {"target_key", key}, {"target_type", type}});
    }
    if (const db::result r = q.finish(); !r) {
        if (auto log = spdlog::get("Error"))
            log->error("SendChatMuteList :: read failed (owner_id: {0}, error: {1})", owner,
                       r.message());
    }
    // Most users mute nothing: every logon sends them the same frame.
    static const std::string kEmpty =
        Dump({{"chat_mute_list", {{"items", nlohmann::json::array()}}}});
    session->write(items.empty() ? std::string(kEmpty)
                                 : Dump({{"chat_mute_list", {{"items", items}}}}));
}

bool ChatMutes::MoveConference(const std::string& mainDb, std::string_view from,
                               std::string_view to) {
    // `or replace` covers an owner who has muted both conferences: where the renamed row would
    // break a uniqueness constraint, SQLite removes the row in its way instead of failing the
    // update. The values bind in the order of the placeholders, the new key first. When nobody had
    // muted the old conference, no row changes and the result is still true.
    db::connection conn(db::dbms::sqlite, mainDb);
    const db::result r = db::exec(conn,
                                  "update or replace chat_mutes set target_key = ? where "
                                  "target_type = ? and target_key = ?",
                                  to, kConference, from);
    if (!r) {
        if (auto log = spdlog::get("Error"))
            log->error("ChatMutes :: Mutes of conference {0} not moved to {1}: {2}",
                       Common::EscapeForLog(from), Common::EscapeForLog(to), r.message());
        return false;
    }
    return true;
}

bool ChatMutes::IsMuted(int64_t owner, std::string_view targetType,
                        std::string_view targetKey) const {
    // The existence of a row is the whole answer, so a constant is selected. A contact's key must
    // be given in plain decimal form, as Update stores it: "42" matches, "+42" does not.
    db::connection conn(db::dbms::sqlite, mainDb_);
    const auto row = db::scalar<int>(conn,
                                     "select 1 from chat_mutes where owner_id = ? and target_type "
                                     "= ? and target_key = ? limit 1",
                                     owner, targetType, targetKey);
    return row.has_value();
}

}  // namespace Processor
