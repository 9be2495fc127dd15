// Stored content: the schema of storage.db, the access that chat messages give to the objects
// they link, and the removal of objects with the messages that linked them. The start-up
// clean-up is in ContentStartup.cpp.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <regex>
#include <unordered_set>
#include <vector>

#include "common/db/check.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/content/ContentCommon.h"
#include "processor/content/ContentRows.h"
#include "processor/content/ContentService.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/Message.h"
#include "storage/Store.h"

namespace Processor {
namespace {

constexpr std::string_view kBackfillMarker = "blob_acl_messages_v1";
constexpr std::string_view kLinkPrefix = "/api/storage/blobs/";

constexpr std::array<std::string_view, 13> kSchema{
    "create table if not exists blobs (id text not null primary key,owner_id integer not null "
    "default 0,scope text not null default '',object_key text not null,backend text not null "
    "default 'fs',content_type text,filename text,size integer not null default 0,etag text,"
    "sha256 text,visibility integer not null default 0,state integer not null default 1,"
    "created_at integer not null default 0,updated_at integer not null default 0,expires_at "
    "integer not null default 0)",
    "create index if not exists blobs_owner_idx on blobs(owner_id)",
    "create index if not exists blobs_scope_idx on blobs(scope)",
    "create unique index if not exists blobs_object_key_idx on blobs(object_key)",
    "create table if not exists blob_acl (blob_id text not null,scope text not null,created_at "
    "integer not null default 0,primary key (blob_id, scope))",
    "create index if not exists blob_acl_scope_idx on blob_acl(scope)",
    "create trigger if not exists blob_acl_delete after delete on blobs begin delete from "
    "blob_acl where blob_id = old.id; end",
    "create table if not exists storage_meta (key text not null primary key,value text not null "
    "default '')",
    "create table if not exists blob_uploads (id text not null primary key,blob_id text not "
    "null,owner_id integer not null default 0,object_key text not null,content_type text,"
    "total_size integer not null default 0,received_size integer not null default 0,max_size "
    "integer not null default 0,state integer not null default 0,created_at integer not null "
    "default 0,updated_at integer not null default 0)",
    "create index if not exists blob_uploads_blob_idx on blob_uploads(blob_id)",
    "create index if not exists blob_uploads_owner_idx on blob_uploads(owner_id)",
    "create index if not exists blob_uploads_state_idx on blob_uploads(state, updated_at)",
    // The deletions' own records: a deleted message and an object it linked, kept from before
    // the deletion is written until its objects were dealt with.
    "create table if not exists deleted_message_links (blob_id text not null, message_guid text "
    "not null, created_at integer not null default 0, primary key (blob_id, message_guid))",
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The scope of the chat a message belongs to; empty when it has none.
std::string TargetScope(const Proto::Message& m) {
    if (!m.conference_tag.empty()) return "conference:" + m.conference_tag;
    if (m.sender_id != 0 && m.subscriber_id != 0) {
        return "direct:" + std::to_string(std::min(m.sender_id, m.subscriber_id)) + ":" +
               std::to_string(std::max(m.sender_id, m.subscriber_id));
    }
    return {};
}

using ContentCommon::kChatScope;
using ContentCommon::Lower;

}  // namespace

std::set<std::string> ContentService::ExtractBlobIds(std::string_view text) {
    static const std::regex kPattern(
        "/api/storage/blobs/([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
        "[0-9a-fA-F]{12})");
    std::set<std::string> ids;
    // A cheap look first: most texts link nothing.
    if (text.find(kLinkPrefix) == std::string_view::npos) return ids;
    using It = std::string_view::const_iterator;
    for (std::regex_iterator<It> it(text.begin(), text.end(), kPattern), end; it != end; ++it) {
        ids.insert((*it)[1].str());
    }
    return ids;
}

bool ContentService::EnsureDatabase() {
    std::error_code ec;
    const std::filesystem::path parent = std::filesystem::path(storageDbPath_).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) {
        error_->critical("Can't create storage database directory \"{0}\": {1}", storageDbPath_,
                         ec.message());
        return false;
    }
    // A database that is missing now is made afresh, and then says nothing of the files.
    madeAtStart_ = !std::filesystem::exists(storageDbPath_, ec);
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    if (const db::result check = db::check_readable(conn); !check) {
        error_->critical(
            "Can't connect to storage database \"{0}\", error code: {1:d}, message: {2}",
            storageDbPath_, check.code(), check.message());
        return false;
    }
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) r = db::exec(conn, kSchema[0]);
    bool hasFileName = false;
    if (r) {
        db::query q(conn);
        q.prepare("pragma table_info(blobs)");
        while (q.step()) hasFileName = hasFileName || q.get_string(1) == "filename";
        r = q.finish();
    }
    if (r && !hasFileName) r = db::exec(conn, "alter table blobs add column filename text");
    for (std::size_t i = 1; r && i < kSchema.size(); ++i) r = db::exec(conn, kSchema[i]);
    if (r) r = tx.commit();
    if (!r) {
        error_->critical("Can't create the tables of storage database \"{0}\": {1}", storageDbPath_,
                         r.message());
        return false;
    }
    system_->info("Storage database is ready (path: {0})", storageDbPath_);
    return true;
}

bool ContentService::AttachToMessage(const Proto::Message& message, uint32_t senderGrants) {
    return AttachMessage(message, senderGrants);
}

bool ContentService::AttachMessage(const Proto::Message& message, uint32_t senderGrants) {
    if (message.text.empty() || storageDbPath_.empty()) return true;
    const std::set<std::string> ids = ExtractBlobIds(message.text);
    if (ids.empty()) return true;
    const std::string target = TargetScope(message);
    if (target.empty()) return true;
    struct Row {
        std::string id;
        int64_t owner;
        std::string scope;
        int64_t visibility;
    };
    std::vector<Row> rows;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_);
        db::query q(conn);
        q.prepare("select owner_id, scope, visibility from blobs where id = ? and state = 1");
        for (const std::string& id : ids) {
            db::bind(q, id);
            if (q.step()) rows.push_back({id, q.get_int64(0), q.get_string(1), q.get_int64(2)});
            if (!q.finish()) return false;
        }
    }
    std::vector<std::string> kept;
    for (const Row& row : rows) {
        if (CanRead(message.sender_id, senderGrants, row.owner, row.scope, row.visibility,
                    row.id)) {
            kept.push_back(row.id);
        } else {
            error_->warn(
                "Storage attachment forwarding denied (blob_id: {0}, sender_id: {1}, "
                "target_scope: {2})",
                row.id, message.sender_id, target);
        }
    }
    if (kept.empty()) return true;
    const int64_t now = Now();
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    db::transaction tx(conn);
    db::result r = tx.start();
    for (const std::string& id : kept) {
        if (r) {
            r = db::exec(conn,
                         "update blobs set scope = ?, updated_at = ? where id = ? and owner_id = ? "
                         "and state = 1 and (scope = 'upload' or scope = 'manual')",
                         target, now, id, message.sender_id);
        }
        if (r) {
            r = db::exec(conn,
                         "insert or ignore into blob_acl (blob_id, scope, created_at) values (?, "
                         "?, ?)",
                         id, target, now);
        }
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->error("Storage attachment failed (message_guid: {0}, db: {1}): {2}", message.guid,
                      storageDbPath_, r.message());
        return false;
    }
    return true;
}

void ContentService::Backfill() {
    if (storageDbPath_.empty() || historyDbPath_.empty()) return;
    {
        db::connection conn(db::dbms::sqlite, storageDbPath_);
        const auto marker = db::scalar<std::string>(
            conn, "select value from storage_meta where key = ?", kBackfillMarker);
        if (!marker) {
            error_->error("Storage attachment ACL backfill skipped (db: {0}): {1}", storageDbPath_,
                          marker.status().message());
            return;
        }
        if (marker.has_value()) return;
    }
    std::vector<Proto::Message> messages;
    {
        db::connection conn(db::dbms::sqlite, historyDbPath_);
        db::query q(conn);
        q.prepare(
            "select sender_id, subscriber_id, conference_tag, text_value from messages where "
            "text_value like '%/api/storage/blobs/%' order by id asc");
        while (q.step()) {
            Proto::Message m;
            m.sender_id = q.get_int64(0);
            m.subscriber_id = q.get_int64(1);
            m.conference_tag = q.get_string(2);
            m.text = q.get_string(3);
            messages.push_back(std::move(m));
        }
        // The marker stands for work done: an unreadable history is tried again next start.
        if (const db::result r = q.finish(); !r) {
            error_->error(
                "Storage attachment ACL backfill could not read the history (db: {0}): {1}",
                historyDbPath_, r.message());
            return;
        }
    }
    bool complete = true;
    for (const Proto::Message& m : messages) {
        const uint32_t grants = hooks_.grants_of ? hooks_.grants_of(m.sender_id) : 0;
        complete = AttachMessage(m, grants) && complete;
    }
    if (!complete) {
        error_->error(
            "Storage attachment ACL backfill incomplete; it runs again at the next start");
        return;
    }
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r) {
        r = db::exec(conn, "insert or replace into storage_meta (key, value) values (?, ?)",
                     kBackfillMarker, std::to_string(Now()));
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->error("Storage attachment ACL backfill could not record its marker: {0}",
                      r.message());
        return;
    }
    system_->info("Storage attachment ACL backfill completed (messages_scanned: {0})",
                  messages.size());
}

bool ContentService::MoveConferenceScopes(std::string_view from, std::string_view to) {
    if (storageDbPath_.empty()) return true;
    const int64_t now = Now();
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    db::transaction tx(conn);
    db::result r = tx.start();
    for (const std::string_view prefix : {"conference:", "recording:"}) {
        const std::string oldScope = std::string(prefix) + std::string(from);
        const std::string newScope = std::string(prefix) + std::string(to);
        if (r) {
            r = db::exec(conn, "update blobs set scope = ?, updated_at = ? where scope = ?",
                         newScope, now, oldScope);
        }
        // A grant the object already has under the new scope stands for both.
        if (r) {
            r = db::exec(conn, "update or replace blob_acl set scope = ? where scope = ?",
                         newScope, oldScope);
        }
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->error("Storage scopes of conference {0} not moved to {1} (db: {2}): {3}", from, to,
                      storageDbPath_, r.message());
        return false;
    }
    return true;
}

ContentService::DeletedLinks ContentService::LinksOfDeletions(
    const Proto::DELIVERY_MESSAGES::Command& cmd) {
    DeletedLinks links;
    if (!store_ || !store_->IsOpen() || storageDbPath_.empty() || historyDbPath_.empty())
        return links;
    {
        // Only what the history holds counts: the texts of a deletion notice come from the
        // client and could name anybody's blob.
        db::connection conn(db::dbms::sqlite, historyDbPath_);
        db::query q(conn);
        q.prepare("select text_value, data_preview, data_url from messages where guid = ?");
        for (const Proto::Message& m : cmd.message_list) {
            if (m.status != Proto::MessageStatus::Deleted || m.guid.empty()) continue;
            db::bind(q, m.guid);
            if (q.step()) {
                std::set<std::string> ids;
                for (int col = 0; col < 3; ++col) ids.merge(ExtractBlobIds(q.get_string(col)));
                for (const std::string& id : ids) links.emplace_back(id, m.guid);
            }
            (void)q.finish();  // a message that cannot be read links nothing
        }
    }
    if (links.empty()) return links;
    // The deletion's own record, before the deletion is written: a start that finds its
    // objects unlinked knows that their message was deleted. A record that cannot be written
    // only leaves such an object to be set aside rather than removed.
    db::connection conn(db::dbms::sqlite, storageDbPath_, db::reuse::thread);
    db::transaction tx(conn);
    db::result r = tx.start();
    const int64_t now = Now();
    for (const auto& [id, guid] : links) {
        if (r) {
            r = db::exec(conn,
                         "insert or ignore into deleted_message_links (blob_id, message_guid, "
                         "created_at) values (?, ?, ?)",
                         Lower(id), guid, now);
        }
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->error("Storage could not record the links of deleted messages (db: {0}): {1}",
                      storageDbPath_, r.message());
    }
    return links;
}

ContentService::Unlinked ContentService::UnlinkObject(
    db::connection& history, db::connection& conn, const std::string& id, const std::string& guid,
    const std::unordered_set<std::string>& deleted) {
    bool referenced = false;
    {
        const std::string like = "%" + std::string(kLinkPrefix) + id + "%";
        db::query q(history);
        q.prepare(
            "select guid from messages where status <> ? and (text_value like ? or "
            "data_preview like ? or data_url like ?)");
        db::bind(q, 6, like, like, like);
        while (!referenced && q.step()) referenced = !deleted.contains(q.get_string(0));
        // A reference check that cannot run keeps the blob.
        if (!q.finish()) referenced = true;
    }
    if (referenced) return Unlinked::kKept;
    if (hooks_.before_unlink) hooks_.before_unlink(id);
    // A blob that lives in a chat goes with the last message that links it, whoever sent that
    // one (a forward by another user keeps it until the forward goes too). Only its owner's own
    // message ever moves a blob into a chat scope; uploads not yet shared, content stored by
    // name and recordings stay.
    const auto key = db::scalar<std::string>(
        conn,
        "select object_key from blobs where id = ? and state = 1 and " + std::string(kChatScope),
        id);
    if (!key || !key.has_value()) return Unlinked::kKept;
    std::string message;
    if (!store_->Remove(*key, &message)) {
        error_->warn(
            "Storage attachment delete failed (blob_id: {0}, object_key: {1}, message_guid: {2}, "
            "error: {3})",
            id, *key, guid, message);
        return Unlinked::kFailed;
    }
    // The caller's transaction holds the removal of every object of the batch.
    if (const db::result r = ContentRows::DeleteObjectRowsIn(conn, id); !r) {
        error_->error("Storage attachment delete left rows (blob_id: {0}): {1}", id, r.message());
        return Unlinked::kFailed;
    }
    return Unlinked::kRemoved;
}

void ContentService::DeleteForDeletedMessages(const DeletedLinks& links) {
    if (links.empty() || !store_ || !store_->IsOpen() || storageDbPath_.empty() ||
        historyDbPath_.empty())
        return;
    std::unordered_set<std::string> deleted;
    for (const auto& link : links) deleted.insert(link.second);
    db::connection history(db::dbms::sqlite, historyDbPath_);
    db::connection conn(db::dbms::sqlite, storageDbPath_);
    db::transaction tx(conn);
    if (!tx.start()) return;
    std::unordered_set<std::string> taken, failed;
    std::size_t removed = 0;
    // The objects marked as being removed stay marked until the removal has committed: a
    // message claiming one meanwhile is refused.
    struct UnlinkMarks {
        ContentService& service;
        std::vector<std::string> ids;
        ~UnlinkMarks() {
            for (const std::string& id : ids) service.EndUnlink(id);
        }
    } marks{*this, {}};
    for (const auto& [id, guid] : links) {
        if (!taken.insert(id).second) continue;
        // Marked before the history is read: a message that claimed the object first is
        // being stored with a link to it and keeps it, one that claims it later is refused.
        if (!BeginUnlink(id)) continue;
        marks.ids.push_back(id);
        switch (UnlinkObject(history, conn, id, guid, deleted)) {
            case Unlinked::kRemoved:
                ++removed;
                break;
            case Unlinked::kFailed:
                failed.insert(id);
                break;
            case Unlinked::kKept:
                break;
        }
    }
    // The deletions' records have served, but those of objects that could not be removed: the
    // next start removes these on their evidence.
    for (const auto& [id, guid] : links) {
        if (failed.contains(id)) continue;
        if (const db::result r = db::exec(conn,
                                          "delete from deleted_message_links where blob_id = ? "
                                          "and message_guid = ?",
                                          Lower(id), guid);
            !r) {
            error_->error("Storage could not drop a deletion's record (blob_id: {0}): {1}", id,
                          r.message());
            break;
        }
    }
    if (const db::result r = tx.commit(); !r) {
        error_->error("Storage attachment delete could not commit (db: {0}): {1}", storageDbPath_,
                      r.message());
        return;
    }
    if (removed) {
        system_->info("Storage attachments deleted for deleted messages (count: {0})", removed);
    }
}

}  // namespace Processor
