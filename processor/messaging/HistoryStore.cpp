#include "processor/messaging/HistoryStore.h"

#include <spdlog/spdlog.h>

#include <array>
#include <ctime>
#include <string>

#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "proto/Message.h"

namespace Processor {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& RefusalLog() {
    return Common::SourceLogThrottle::Shared();
}

using Proto::MessageStatus;

// What the existence lookup found of a stored message.
struct Stored {
    bool exists = false;
    int64_t author_id = 0;
    int64_t sender_id = 0;
    int64_t subscriber_id = 0;
    std::string conference_tag;
};

// A refusal is no database failure: logged apart, at warning level.
bool Refuse(std::string_view guid, std::string_view stage, int64_t actor) {
    if (auto log = spdlog::get("Error")) {
        Common::LogFromSource(RefusalLog(), static_cast<uint64_t>(actor), *log, spdlog::level::warn,
                              "IM history write refused (guid: {0}, stage: {1}, sender_id: {2})",
                              guid, stage, actor);
    }
    return false;
}

// Whether the message may change the stored one it names; logs the refusal.
bool MayUpdate(const Proto::Message& m, MessageStatus status, const Stored& s) {
    const bool transcript = Proto::IsTranscriptMessage(m);
    if (status == MessageStatus::Deleted) return true;  // rights checked by the caller
    if (status == MessageStatus::Read && !transcript) {
        const bool reader = s.conference_tag.empty()
                                ? s.subscriber_id == m.sender_id
                                : s.conference_tag == m.conference_tag;
        return reader || Refuse(m.guid, "receipt-not-recipient", m.sender_id);
    }
    return s.author_id == m.author_id || Refuse(m.guid, "not-author", m.sender_id);
}

// Prepares the statement that changes a stored message and binds its values; the stage names
// of the statement come back through `stage`.
void PrepareUpdate(db::query& q, const Proto::Message& m, MessageStatus status, int64_t now,
                   std::string_view& stage) {
    const int st = static_cast<int>(status);
    if (status == MessageStatus::Deleted) {
        stage = "delete";
        q.prepare(
            "update messages set status = ?, modify_dt = ?, text_value = '', data_preview = '', "
            "data_url = '' where guid = ?");
        db::bind(q, st, now, m.guid);
    } else if (status == MessageStatus::Read && !Proto::IsTranscriptMessage(m)) {
        stage = "receipt";
        q.prepare(
            "update messages set status = case when status < ? then ? else status end where "
            "guid = ?");
        db::bind(q, st, st, m.guid);
    } else if (status == MessageStatus::Edited) {
        stage = "edit";
        q.prepare("update messages set text_value = ?, status = ?, modify_dt = ? where guid = ?");
        db::bind(q, m.text, st, now, m.guid);
    } else {
        stage = "update";
        q.prepare(
            "update messages set dt = ?, type = ?, text_value = ?, call_duration = ?, "
            "call_result = ?, data_preview = ?, data_url = ?, status = case when status < ? "
            "then ? else status end where guid = ?");
        db::bind(q, now, static_cast<int>(m.type), m.text, m.call_duration,
                 static_cast<int>(m.call_result), m.preview, m.url, st, st, m.guid);
    }
}

void PrepareInsert(db::query& q, const Proto::Message& m, MessageStatus status, int64_t now) {
    q.prepare(
        "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
        "conference_tag, text_value, call_duration, call_result, data_preview, data_url, status, "
        "modify_dt) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    db::bind(q, m.guid, now, static_cast<int>(m.type), m.author_id, m.sender_id, m.subscriber_id,
             m.conference_tag, m.text, m.call_duration, static_cast<int>(m.call_result), m.preview,
             m.url, static_cast<int>(status), 0);
}

// The counts' tables and the triggers that keep them. A pair row counts the messages between
// two users in both directions (what a private chat shows); a conference row those of one tag.
// Rows are never removed: a count that fell to zero reads like a missing row.
constexpr std::string_view kCountsPrivate =
    "CREATE TABLE message_counts_private (low_id INTEGER NOT NULL, high_id INTEGER NOT NULL, n "
    "INTEGER NOT NULL, PRIMARY KEY (low_id, high_id)) WITHOUT ROWID";
constexpr std::string_view kCountsConference =
    "CREATE TABLE message_counts_conference (conference_tag TEXT NOT NULL PRIMARY KEY, n INTEGER "
    "NOT NULL) WITHOUT ROWID";
constexpr std::string_view kCountInsert =
    "CREATE TRIGGER messages_count_insert AFTER INSERT ON messages WHEN new.status != 6 AND "
    "new.type != 14 BEGIN "
    "INSERT INTO message_counts_private (low_id, high_id, n) SELECT min(new.sender_id, "
    "new.subscriber_id), max(new.sender_id, new.subscriber_id), 1 WHERE new.sender_id IS NOT "
    "NULL AND new.subscriber_id IS NOT NULL ON CONFLICT (low_id, high_id) DO UPDATE SET n = n + "
    "1; "
    "INSERT INTO message_counts_conference (conference_tag, n) SELECT new.conference_tag, 1 "
    "WHERE new.conference_tag != '' ON CONFLICT (conference_tag) DO UPDATE SET n = n + 1; "
    "END";
constexpr std::string_view kCountDelete =
    "CREATE TRIGGER messages_count_delete AFTER DELETE ON messages WHEN old.status != 6 AND "
    "old.type != 14 BEGIN "
    "UPDATE message_counts_private SET n = n - 1 WHERE low_id = min(old.sender_id, "
    "old.subscriber_id) AND high_id = max(old.sender_id, old.subscriber_id); "
    "UPDATE message_counts_conference SET n = n - 1 WHERE conference_tag = old.conference_tag "
    "AND old.conference_tag != ''; "
    "END";
// A change moves a message out of its old counts and into its new ones, only when whether it
// counts or where it counts changed (a receipt or an edit touches no count).
constexpr std::string_view kCountUpdate =
    "CREATE TRIGGER messages_count_update AFTER UPDATE OF status, type, sender_id, "
    "subscriber_id, conference_tag ON messages WHEN coalesce(old.status != 6 AND old.type != 14, "
    "0) IS NOT coalesce(new.status != 6 AND new.type != 14, 0) OR old.sender_id IS NOT "
    "new.sender_id OR old.subscriber_id IS NOT new.subscriber_id OR old.conference_tag IS NOT "
    "new.conference_tag BEGIN "
    "UPDATE message_counts_private SET n = n - 1 WHERE old.status != 6 AND old.type != 14 AND "
    "low_id = min(old.sender_id, old.subscriber_id) AND high_id = max(old.sender_id, "
    "old.subscriber_id); "
    "UPDATE message_counts_conference SET n = n - 1 WHERE old.status != 6 AND old.type != 14 "
    "AND conference_tag = old.conference_tag AND old.conference_tag != ''; "
    "INSERT INTO message_counts_private (low_id, high_id, n) SELECT min(new.sender_id, "
    "new.subscriber_id), max(new.sender_id, new.subscriber_id), 1 WHERE new.status != 6 AND "
    "new.type != 14 AND new.sender_id IS NOT NULL AND new.subscriber_id IS NOT NULL ON "
    "CONFLICT (low_id, high_id) DO UPDATE SET n = n + 1; "
    "INSERT INTO message_counts_conference (conference_tag, n) SELECT new.conference_tag, 1 "
    "WHERE new.status != 6 AND new.type != 14 AND new.conference_tag != '' ON CONFLICT "
    "(conference_tag) DO UPDATE SET n = n + 1; "
    "END";

}  // namespace

bool EnsureMessageCounts(db::connection& conn, std::string& error) {
    // Every table and trigger in place: nothing to do. Anything missing (a database from before
    // the counts, or one that lost a part) is built again from the messages.
    const auto present = db::scalar<int64_t>(
        conn,
        "select count(*) from sqlite_master where (type = 'table' and name in "
        "('message_counts_private', 'message_counts_conference')) or (type = 'trigger' and "
        "tbl_name = 'messages' and name in ('messages_count_insert', 'messages_count_delete', "
        "'messages_count_update'))");
    if (!present.has_value()) {
        error = present.status().message();
        return false;
    }
    if (*present == 5) return true;
    const std::array<std::string_view, 12> build{
        "DROP TRIGGER IF EXISTS messages_count_insert",
        "DROP TRIGGER IF EXISTS messages_count_delete",
        "DROP TRIGGER IF EXISTS messages_count_update",
        "DROP TABLE IF EXISTS message_counts_private",
        "DROP TABLE IF EXISTS message_counts_conference",
        kCountsPrivate,
        kCountsConference,
        kCountInsert,
        kCountDelete,
        kCountUpdate,
        "INSERT INTO message_counts_private (low_id, high_id, n) SELECT min(sender_id, "
        "subscriber_id), max(sender_id, subscriber_id), count(*) FROM messages WHERE status != 6 "
        "AND type != 14 AND sender_id IS NOT NULL AND subscriber_id IS NOT NULL GROUP BY 1, 2",
        "INSERT INTO message_counts_conference (conference_tag, n) SELECT conference_tag, "
        "count(*) FROM messages WHERE status != 6 AND type != 14 AND conference_tag != '' GROUP "
        "BY conference_tag",
    };
    if (const db::result r = db::exec_all(conn, build); !r) {
        error = r.message();
        return false;
    }
    return true;
}

void ConfigureHistoryConnection(db::connection& conn) {
    if (conn.is_ok()) conn.set_busy_timeout(db::kBusyTimeout);
}

bool LogHistoryWriteFailure(db::connection& conn, std::string_view guid, std::string_view stage) {
    if (auto log = spdlog::get("Error")) {
        log->error("IM history write failed (guid: {0}, stage: {1}, result: {2}, error: {3})", guid,
                   stage, conn.get_result(), conn.get_error_message());
    }
    return false;
}

bool ExecuteWrite(db::query& q, db::connection& conn, std::string_view guid,
                  std::string_view stage) {
    const bool row = q.step();
    const int code = q.reset();
    if (row || code != 0) return LogHistoryWriteFailure(conn, guid, stage);
    return true;
}

HistoryWrite WriteMessage(const Proto::Message& m, MessageStatus status, db::connection& conn) {
    const auto failed = [&](std::string_view stage) {
        LogHistoryWriteFailure(conn, m.guid, stage);
        return HistoryWrite::kFailed;
    };
    if (!conn.is_ok()) return failed("connect");
    db::transaction tx(conn);  // rolled back when it goes uncommitted
    if (!tx.start()) return failed("begin");

    Stored stored;
    {
        db::query q(conn);
        q.prepare(
            "select author_id, sender_id, subscriber_id, conference_tag from messages where "
            "guid = ?");
        db::bind(q, m.guid);
        if (q.step()) {
            stored = {true, q.get_int64(0), q.get_int64(1), q.get_int64(2), q.get_string(3)};
        }
        if (q.reset() != 0) return failed("lookup");
    }

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    db::query q(conn);
    std::string_view stage = "insert";
    if (stored.exists) {
        if (!MayUpdate(m, status, stored)) return HistoryWrite::kRefused;
        PrepareUpdate(q, m, status, now, stage);
    } else if (m.status == MessageStatus::Read || m.status == MessageStatus::Deleted) {
        // A receipt or a deletion names a message the history holds; under a guid it does not
        // know it would be a new message to anyone, text and all.
        Refuse(m.guid, "no-such-message", m.sender_id);
        return HistoryWrite::kRefused;
    } else {
        const bool target = !m.conference_tag.empty() || m.subscriber_id > 0;
        if (!target || m.type == Proto::MessageType::Undefined || m.sender_id <= 0) {
            LogHistoryWriteFailure(conn, m.guid, "missing-target");
            return HistoryWrite::kRefused;
        }
        PrepareInsert(q, m, status, now);
    }
    if (!ExecuteWrite(q, conn, m.guid, stage)) return HistoryWrite::kFailed;  // logged there
    q.close();
    if (!tx.commit()) return failed("commit");
    return HistoryWrite::kStored;
}

bool MoveConferenceChat(db::connection& conn, std::string_view from, std::string_view to) {
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) {
        r = db::exec(conn, "update messages set conference_tag = ? where conference_tag = ?", to,
                     from);
    }
    if (r) r = tx.commit();
    if (!r) {
        if (auto log = spdlog::get("Error")) {
            log->error("IM history: chat of conference {0} not moved to {1}: {2}", from, to,
                       r.message());
        }
        return false;
    }
    return true;
}

bool MarkDelivered(db::connection& conn, std::string_view guid, int64_t recipient) {
    // The change time is stamped: a sender who was away learns of the delivery from a
    // synchronising load, which finds rows by their creation or change time.
    db::query q(conn);
    q.prepare(
        "update messages set status = 3, modify_dt = ? where guid = ? and subscriber_id = ? and "
        "coalesce(conference_tag, '') = '' and status < 3");
    db::bind(q, static_cast<int64_t>(std::time(nullptr)), guid, recipient);
    if (!ExecuteWrite(q, conn, guid, "delivered")) return false;
    const auto changed = db::scalar<int64_t>(conn, "select changes()");
    return changed.has_value() && *changed > 0;
}

}  // namespace Processor
