// Stored content at start: the objects whose fate the history decides. An upload that no chat
// shares goes past its lifetime unless a live message links it; a chat object goes only on
// evidence that its message was deleted (a deleted message links it, or the deletion's own
// record names it), and one that no message links at all is set aside. The history decides
// nothing when it cannot speak for the chats: made at this start or at the one before (a volume
// not mounted, a path typo), unreadable, or older than the newest chat object (put back from an
// older copy).
#include <spdlog/spdlog.h>

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "processor/content/ContentCommon.h"
#include "processor/content/ContentRows.h"
#include "processor/content/ContentService.h"
#include "processor/content/StartupGate.h"
#include "proto/Message.h"
#include "storage/Store.h"

namespace Processor {
namespace {

using ContentCommon::kChatScope;
using ContentCommon::Lower;
using ContentCommon::Now;

// How far the newest chat object may be ahead of the newest message written with it (an
// attachment is opened just after its message is written).
constexpr int64_t kClockSlackSec = 2;
// The history made at this start, or at the one before, is not judged by.
constexpr int64_t kStartsBeforeTheHistorySpeaks = 2;

}  // namespace

bool ContentService::HistorySpeaks(db::connection& conn, const StartFacts& facts, int64_t start,
                                   std::string& why) {
    if (historyDbPath_.empty()) {
        why = "is not configured";
        return false;
    }
    if (facts.history_made) {
        why = "was made at this start";
        return false;
    }
    const auto madeAt = ContentRows::MetaNumber(conn, ContentCommon::kHistoryMadeAtKey);
    if (start == 0 || !madeAt) {
        why = "could not be judged: this start could not be counted";
        return false;
    }
    if (madeAt.has_value() && start - *madeAt < kStartsBeforeTheHistorySpeaks) {
        why = "was made at the start before";
        return false;
    }
    int64_t newestMessage = 0;
    {
        db::connection history(db::dbms::sqlite, historyDbPath_);
        // Each from its index: no pass over the history.
        const auto newest = db::scalar<std::optional<int64_t>>(
            history,
            "select max(coalesce((select max(dt) from messages), 0), coalesce((select "
            "max(modify_dt) from messages), 0))");
        if (!newest) {
            why = "could not be read: " + newest.status().message();
            return false;
        }
        if (newest.has_value() && *newest) newestMessage = **newest;
    }
    // The moment each chat object was last opened to a chat: its grant's, or (an object without
    // one) its row's.
    const auto newestChat = db::scalar<std::optional<int64_t>>(
        conn, "select max(t) from (select created_at as t from blob_acl where " +
                  std::string(kChatScope) +
                  " union all select updated_at as t from blobs b where state = 1 and " +
                  std::string(kChatScope) +
                  " and not exists (select 1 from blob_acl a where a.blob_id = b.id))");
    if (!newestChat) {
        why = "could not be compared with the chat objects";
        return false;
    }
    if (newestChat.has_value() && *newestChat && **newestChat > newestMessage + kClockSlackSec) {
        why = "is older than the newest chat object (newest message: " +
              std::to_string(newestMessage) +
              ", newest chat object: " + std::to_string(**newestChat) + ")";
        return false;
    }
    return true;
}

db::result ContentService::ReadObjects(db::connection& conn, const std::string& sql,
                                       std::optional<int64_t> bound,
                                       std::vector<StoredObject>& out) {
    db::query q(conn);
    q.prepare(sql);
    if (bound) db::bind(q, *bound);
    while (q.step()) out.push_back({q.get_string(0), q.get_string(1)});
    return q.finish();
}

void ContentService::SweepLinkedObjects(db::connection& conn, StartupGate& gate,
                                        const ContentLimits& limits) {
    const int64_t orphanLimit = Now() - static_cast<int64_t>(limits.orphan_upload_ttl_sec);
    std::vector<StoredObject> orphans, chat;
    const bool read =
        ReadObjects(conn,
                    "select id, object_key from blobs where state = 1 and scope = 'upload' and "
                    "updated_at < ?",
                    orphanLimit, orphans) &&
        ReadObjects(conn,
                    "select id, object_key from blobs where state = 1 and " +
                        std::string(kChatScope),
                    std::nullopt, chat);
    if (!read) {
        error_->error("Storage start-up could not read the shared and unshared objects (db: {0})",
                      storageDbPath_);
        return;
    }
    if (orphans.empty() && chat.empty()) return;
    // Nothing that needs the history is judged when it cannot speak: not even asked about.
    std::string why = gate.Why(Evidence::kMessageDeleted);
    std::unordered_set<std::string> wanted;
    for (const auto* list : {&orphans, &chat}) {
        for (const StoredObject& o : *list) wanted.insert(Lower(o.id));
    }
    HistoryLinks links;
    if (why.empty() && !ReadHistoryLinks(conn, wanted, links))
        why = "the history could not be read";
    if (!why.empty()) {
        error_->warn(
            "Storage start-up kept the chat objects and the unshared uploads past their lifetime "
            "(chat: {0}, unshared: {1}): {2} (db: {3})",
            chat.size(), orphans.size(), why, historyDbPath_);
        return;
    }
    SweepUnsharedUploads(conn, gate, orphans, links);
    DropServedRecords(conn, SweepChatObjects(conn, gate, chat, links));
}

void ContentService::DropServedRecords(db::connection& conn,
                                       const std::unordered_set<std::string>& unresolved) {
    std::vector<std::string> served;
    {
        db::query q(conn);
        q.prepare("select distinct blob_id from deleted_message_links");
        while (q.step()) {
            if (!unresolved.contains(q.get_string(0))) served.push_back(q.get_string(0));
        }
    }
    for (const std::string& id : served) {
        if (const db::result r =
                db::exec(conn, "delete from deleted_message_links where blob_id = ?", id);
            !r) {
            error_->error("Storage start-up could not drop a deletion's record (db: {0}): {1}",
                          storageDbPath_, r.message());
            return;
        }
    }
}

void ContentService::SweepUnsharedUploads(db::connection& conn, StartupGate& gate,
                                          const std::vector<StoredObject>& uploads,
                                          const HistoryLinks& links) {
    std::size_t linked = 0;
    for (const StoredObject& o : uploads) {
        // An upload whose sharing failed, yet the message was written, is linked all the same.
        if (links.live.contains(Lower(o.id))) {
            ++linked;
            continue;
        }
        gate.Pass(Evidence::kUnsharedUpload, "an unshared upload (blob_id: " + o.id + ")",
                  [&](std::string& failure) { return RemoveObject(conn, o.id, o.key, failure); });
    }
    if (linked != 0) {
        error_->warn(
            "Storage start-up kept unshared uploads past their lifetime that live messages link "
            "(uploads: {0})",
            linked);
    }
}

std::unordered_set<std::string> ContentService::SweepChatObjects(
    db::connection& conn, StartupGate& gate, const std::vector<StoredObject>& chat,
    const HistoryLinks& links) {
    std::unordered_set<std::string> unresolved;
    for (const StoredObject& o : chat) {
        const std::string id = Lower(o.id);
        if (links.live.contains(id)) continue;
        // A file that is not there to be looked at (its folder missing or not mounted, no
        // access) is left alone; one known to be absent is the rows' reconcile's.
        Storage::Meta meta;
        if (store_->Look(o.key, meta, nullptr) != Storage::Presence::kFile) {
            unresolved.insert(id);
            continue;
        }
        const bool deleted = links.deleted.contains(id);
        const std::string what = "a chat object (blob_id: " + o.id + ")";
        const bool done =
            deleted ? gate.Pass(Evidence::kMessageDeleted, what,
                                [&](std::string& failure) {
                                    return RemoveObject(conn, o.id, o.key, failure);
                                })
                    : gate.Pass(Evidence::kNoMessageLinks, what, [&](std::string& failure) {
                          return SetObjectAside(conn, o.id, o.key, gate.Aside(), failure);
                      });
        if (!done) {
            unresolved.insert(id);
        } else if (!deleted) {
            error_->warn(
                "Storage start-up set aside a chat object no message links (blob_id: {0}, "
                "folder: {1}/{2})",
                o.id, store_->GetConfig().root, gate.Aside());
        }
    }
    return unresolved;
}

bool ContentService::ReadHistoryLinks(db::connection& conn,
                                      const std::unordered_set<std::string>& wanted,
                                      HistoryLinks& links) {
    db::connection history(db::dbms::sqlite, historyDbPath_);
    {
        // One pass over the messages that link anything; only the objects asked about are held.
        db::query q(history);
        q.prepare(
            "select status, text_value, data_preview, data_url from messages where text_value "
            "like '%/api/storage/blobs/%' or data_preview like '%/api/storage/blobs/%' or "
            "data_url like '%/api/storage/blobs/%'");
        while (q.step()) {
            const bool deleted =
                q.get_int64(0) == static_cast<int64_t>(Proto::MessageStatus::Deleted);
            for (int col = 1; col < 4; ++col) {
                for (const std::string& id : ExtractBlobIds(q.get_string(col))) {
                    std::string lower = Lower(id);
                    if (wanted.contains(lower)) {
                        (deleted ? links.deleted : links.live).insert(std::move(lower));
                    }
                }
            }
        }
        if (!q.finish()) return false;
    }
    // A deletion's record counts once the history holds its message as deleted.
    std::vector<std::pair<std::string, std::string>> records;
    {
        db::query q(conn);
        q.prepare("select blob_id, message_guid from deleted_message_links");
        while (q.step()) records.emplace_back(q.get_string(0), q.get_string(1));
        if (!q.finish()) return true;  // no record read: no evidence from them
    }
    db::query q(history);
    q.prepare("select status from messages where guid = ?");
    for (auto& [id, guid] : records) {
        if (!wanted.contains(id)) continue;
        db::bind(q, guid);
        if (q.step() && q.get_int64(0) == static_cast<int64_t>(Proto::MessageStatus::Deleted)) {
            links.deleted.insert(id);
        }
        (void)q.finish();
    }
    return true;
}

}  // namespace Processor
