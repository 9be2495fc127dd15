#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/db/result.h"
#include "processor/StorageUpload.h"
#include "processor/StoredContent.h"

namespace spdlog {
class logger;
}
namespace Storage {
class Store;
struct Meta;
}
namespace db {
class connection;
}
namespace Proto {
struct Message;
}
namespace Proto::DELIVERY_MESSAGES {
struct Command;
}

namespace Processor {

class StartupGate;

// The limits on stored content, read afresh by every operation that applies them.
struct ContentLimits {
    uint64_t max_object_size = 1073741824;
    uint64_t max_chunk_size = 4194304;
    uint64_t pending_upload_ttl_sec = 86400;
    uint64_t orphan_upload_ttl_sec = 86400;
    // Unfinished uploads of one user, and the sizes they announced; 0 = no limit. The bytes
    // bound never refuses a user's only unfinished upload.
    uint64_t max_pending_uploads_per_user = 32;
    uint64_t max_pending_upload_bytes_per_user = 8589934592;
    // The objects one user owns (stored whole or by a completed upload), and their bytes
    // together; 0 = no limit. A rewrite that does not grow its object is never refused.
    uint64_t max_stored_objects_per_user = 10000;
    uint64_t max_stored_bytes_per_user = 4294967296;
};

// Stored content: the rows of storage.db that describe the objects of the object store, who
// may read them, whole and chunked uploads, the access that chat messages give to the objects
// they link, and the clean-up of unfinished and unshared uploads.
//
// Every operation opens its own database connections; any number of threads may call the
// read, write and attachment operations at once. The opening (schema and start-up clean-up)
// and the backfill run on the start-up thread before clients are served. The store, the
// loggers and whatever the hooks reach must outlive the service.
class ContentService {
public:
    // What the service asks of the rest of the core.
    struct Hooks {
        // The user and grants behind an access token; false when it is not recognised.
        std::function<bool(std::string_view token, int64_t& user, uint32_t& grants)> identity;
        // Whether the user is a member of the conference with this tag.
        std::function<bool(std::string_view tag, int64_t user)> is_member;
        // Whether the user may read the recordings of the conference with this tag beyond the
        // grant and member rules (the partner that created the room).
        std::function<bool(std::string_view tag, int64_t user)> reads_recordings;
        // The stored grants word of a user; 0 for an unknown user.
        std::function<uint32_t(int64_t user)> grants_of;
        // The limits in force.
        std::function<ContentLimits()> limits;
        // Called by the deletion of a message's objects with each object it is about to remove,
        // after the history was found to link it no more; tests hold that window open here.
        // Unset in the server.
        std::function<void(std::string_view blobId)> before_unlink;
    };

    // The objects that messages about to be stored link. A delivery claims the links of its
    // messages before their history writes and holds the claim until their attachments have
    // run. The deletion of an object's last other link keeps every object that a claim holds;
    // a claim that meets an object whose removal has begun is refused, and the message must
    // not be stored. So a message either links an object that stays, or is refused: never a
    // stored message linking an object that was removed under it. Any thread; movable, not
    // copyable; the service must outlive it.
    class LinkClaim {
    public:
        LinkClaim() = default;
        LinkClaim(LinkClaim&& other) noexcept;
        LinkClaim& operator=(LinkClaim&&) = delete;
        ~LinkClaim();
        // False when an object the messages link is being removed (nothing is then claimed).
        bool held() const { return held_; }

    private:
        friend class ContentService;
        ContentService* service_ = nullptr;
        std::vector<std::string> ids_;  // the claimed ids, in lower case
        bool held_ = true;
    };

    // What the start knows that the service cannot see for itself.
    struct StartFacts {
        // The history database was made at this start: it knows nothing of the chats before.
        bool history_made = false;
    };

    ContentService(Storage::Store* store, std::string storageDbPath, std::string historyDbPath,
                   Hooks hooks, std::shared_ptr<spdlog::logger> system,
                   std::shared_ptr<spdlog::logger> error);
    ~ContentService();

    // The opening, once per start before clients are served: the schema of storage.db, the
    // folders of the store (each with its marker), and the start-up clean-up, the one step
    // that removes anything at start. The history database must be ready. False when the
    // storage database cannot be opened (the start fails).
    bool Open(const StartFacts& facts);

    // Reading: the object file and the byte range to send, or the refusal.
    StoredContent GetStoredContent(std::string_view token, std::string_view id,
                                   std::string_view range) const;
    bool CanRead(int64_t user, uint32_t grants, int64_t owner, std::string_view scope,
                 int64_t visibility, std::string_view blobId) const;

    // Whether a write with this token would be taken (a valid token, an open store), before its
    // bytes are read.
    bool MayWrite(std::string_view token) const;

    // Whole writes. Both need a valid token; Store writes under a chosen id (a strict
    // character set) and replaces only the writer's own object.
    bool Create(std::string_view token, std::string_view body, std::string_view contentType,
                std::string& id, std::string& error);
    bool Store(std::string_view token, std::string_view id, std::string_view body,
               std::string_view contentType, std::string& error);

    // Chunked uploads.
    StorageUpload StartUpload(std::string_view token, std::string_view contentType,
                              std::string_view fileName, uint64_t totalSize,
                              std::string_view scope);
    StorageUpload AppendUpload(std::string_view token, std::string_view uploadId, uint64_t offset,
                               std::string_view chunk);
    StorageUpload CompleteUpload(std::string_view token, std::string_view uploadId);
    // Drops an unfinished upload of the token's user: its object and rows go, and its place
    // among the user's unfinished uploads is free again.
    StorageUpload CancelUpload(std::string_view token, std::string_view uploadId);

    // Maintenance and attachments (ContentMaintenance.cpp). The schema alone, as the opening
    // makes it; it removes nothing.
    bool EnsureDatabase();
    // Drops the unfinished uploads past their time to live, objects and rows, while clients
    // are served (the work timer's thread); an upload whose chunk is being written stays.
    void RemoveExpiredUploads();
    void Backfill();
    // Claims the objects that the texts (text, preview, url) of the messages link, but for
    // typing events and deletions (ContentLinks.cpp).
    LinkClaim ClaimLinks(const std::vector<Proto::Message>& messages);
    // Opens the objects a stored message links to its chat; false when that could not be done
    // (a database step failed): the message must then count as not delivered.
    bool AttachToMessage(const Proto::Message& message, uint32_t senderGrants);
    // The objects that the stored texts of the batch's deletions link, as (blob id, message
    // guid), in the batch's order. Read before the deletions are stored: a stored deletion
    // empties its texts. Only what the history holds counts, not what the notice carries.
    // Each link is recorded in storage.db as the deletion's own record, so that a start after a
    // deletion cut short knows why its objects are unlinked.
    using DeletedLinks = std::vector<std::pair<std::string, std::string>>;
    DeletedLinks LinksOfDeletions(const Proto::DELIVERY_MESSAGES::Command& cmd);
    // Once their deletions are stored: removes the chat objects among `links` that no live
    // message other than those named links any more, and their deletions' records. Give only
    // the links of deletions that were stored: a message whose deletion failed still links its
    // objects.
    void DeleteForDeletedMessages(const DeletedLinks& links);
    // The objects of the conference chat and of the recordings tagged `from` ("conference:"
    // and "recording:" scopes, as owner scope and as granted scope) are scoped to `to`
    // instead, in one transaction; true once committed (or without a storage database).
    bool MoveConferenceScopes(std::string_view from, std::string_view to);
    std::string Stats(std::string_view configuredType, std::string_view configuredRoot) const;
    // The statistics of the configured store: from `service` when the core has made one, else
    // from a service made for this call over the same store and files (the store not started).
    static std::string StatsOf(const ContentService* service, Storage::Store* store,
                               const std::string& storageDbPath, const std::string& historyDbPath,
                               std::shared_ptr<spdlog::logger> system,
                               std::shared_ptr<spdlog::logger> error);

    // The blob ids that a text links ("/api/storage/blobs/<uuid>"), in byte order.
    static std::set<std::string> ExtractBlobIds(std::string_view text);
    // Whether a caller-chosen object id is acceptable: 1 to 128 characters of letters, digits,
    // '-', '_' and '.', no "..", not ending in ".meta".
    static bool IsValidObjectId(std::string_view id);
    // The object key of a caller-chosen id, under its own prefix.
    static std::string ChosenObjectKey(std::string_view id);

private:
    // The row of a ready object, as a read needs it.
    struct ReadableBlob {
        int64_t owner = 0;
        std::string scope;
        std::string key;
        std::string type;
        int64_t visibility = 0;
        std::string file_name;
    };
    // Reads the row of the ready object `id`; false when there is none or the database could
    // not be read (then `failed` is set).
    bool ReadBlob(std::string_view id, ReadableBlob& blob, bool& failed) const;
    // The read guard of an object (shared by the objects of one stripe). It guards no data: a
    // reader holds it shared from reading the object's row to opening the file the row names
    // (a short read and an open), and a whole write takes it exclusively, once its new row has
    // committed and before it removes the file the row named, so that no reader is left with a
    // row whose file is gone.
    std::shared_mutex& ReadGuard(std::string_view id) const;
    bool Identify(std::string_view token, int64_t& user, uint32_t& grants) const;
    // Why a write with this token is refused (empty when it may go on): no valid token, or no
    // open store. `user` receives the token's user.
    std::string_view WriterRefusal(std::string_view token, int64_t& user) const;
    ContentLimits Limits() const;
    // The start every upload call shares: the answer carries the limits, and only a writer goes
    // on. False, with the refusal in `r`, for anyone else; `user` receives the writer's id.
    bool OpenUploadCall(std::string_view token, const ContentLimits& limits, StorageUpload& r,
                        int64_t& user) const;
    // The attachment of one message; false when a database step failed.
    bool AttachMessage(const Proto::Message& message, uint32_t senderGrants);

    // The start-up clean-up (ContentStartup.cpp): every removal the start makes, each passed
    // through the one gate with its evidence; what the gate keeps is said. Only at the opening:
    // a running write's files would go.
    void CleanUpAtStart(const StartFacts& facts);
    // Counts this start in storage.db, noting it as the history's first when the history was
    // made now; the number of this start, or 0 when it could not be kept.
    int64_t CountStart(db::connection& conn, bool historyMade);
    // Guards the store's folders with their markers: a folder an earlier version made gets its
    // marker when its rows' files are found there; one that cannot be the store's is said.
    // Tells the store which folders the rows expect.
    void PrepareFolders(db::connection& conn);
    // Whether storage.db can speak for the files: not made at this start, its rows readable, and
    // not older than the files (a file no row names written after the newest file the last
    // clean-up saw, or a row naming a version another has replaced). `why` says why not.
    bool StorageSpeaks(db::connection& conn, std::string& why);
    // Whether the history can speak for what messages link: readable, made neither at this
    // start nor at the one before, and not older than the newest chat object.
    bool HistorySpeaks(db::connection& conn, const StartFacts& facts, int64_t start,
                       std::string& why);
    // The steps of the clean-up, in its order (ContentStartup.cpp, ContentStartupLinks.cpp,
    // ContentReconcile.cpp).
    void RemoveUnfinishedUploads(db::connection& conn, StartupGate& gate,
                                 const ContentLimits& limits);
    // The uploads no chat shares past their lifetime, and the chat objects no live message
    // links: removed on evidence, set aside without it; nothing when the history cannot speak.
    void SweepLinkedObjects(db::connection& conn, StartupGate& gate, const ContentLimits& limits);
    // An object as the start-up's steps take it.
    struct StoredObject {
        std::string id;
        std::string key;
    };
    // The objects (id, key) the query `sql` names, with `bound` bound to its one parameter.
    static db::result ReadObjects(db::connection& conn, const std::string& sql,
                                  std::optional<int64_t> bound, std::vector<StoredObject>& out);
    // The links the history holds to the objects asked about (by id in lower case).
    struct HistoryLinks {
        std::unordered_set<std::string> live;     // a message not deleted links it
        std::unordered_set<std::string> deleted;  // a deleted message links it, or the
                                                  // deletion's record names it
    };
    // One pass over the history; false when it could not be read.
    bool ReadHistoryLinks(db::connection& conn, const std::unordered_set<std::string>& wanted,
                          HistoryLinks& links);
    // The two halves of SweepLinkedObjects. The chat half answers the ids (in lower case) of
    // the chat objects it could not deal with, whose deletions' records stay.
    void SweepUnsharedUploads(db::connection& conn, StartupGate& gate,
                              const std::vector<StoredObject>& uploads, const HistoryLinks& links);
    std::unordered_set<std::string> SweepChatObjects(db::connection& conn, StartupGate& gate,
                                                     const std::vector<StoredObject>& chat,
                                                     const HistoryLinks& links);
    // The deletions' records have served once the chat sweep ran, but those of the objects it
    // could not deal with (`unresolved`, in lower case).
    void DropServedRecords(db::connection& conn, const std::unordered_set<std::string>& unresolved);
    // Sets the ready rows right with their files: a row whose file is known to be absent is
    // removed (kept when its folder is missing or not mounted, or the file could not be looked
    // at; every one kept when many, or all of a folder's, would go), a row whose size or ETag is
    // not its file's takes the file's. Each is logged.
    void ReconcileReadyRows(db::connection& conn, StartupGate& gate);
    // Removes what writes staged and never published, and sets aside, in a folder of their own
    // below the root, the other object files that no row names (a killed write's version
    // included: it may as well be a newer version that an older database does not know).
    void SweepUnnamedFiles(db::connection& conn, StartupGate& gate);
    // Drops the claims of new ids (rows not yet ready, without an upload) whose file is known
    // to be absent: what a write that failed or was killed before its file was made left.
    void DropDeadClaims(db::connection& conn, StartupGate& gate);
    // Keeps beside the rows the newest mtime of the files this clean-up saw: what the next
    // start judges the files by.
    void RecordFilesSeen(db::connection& conn);
    // Tells the operator, at every log level, of the files this start set aside and their size.
    void TellSetAside(const std::string& aside) const;
    // Removes the object's file, then its rows in one transaction; false with the reason.
    bool RemoveObject(db::connection& conn, const std::string& id, const std::string& key,
                      std::string& failure);
    // Sets the object's file aside below `aside`, then removes its rows.
    bool SetObjectAside(db::connection& conn, const std::string& id, const std::string& key,
                        const std::string& aside, std::string& failure);
    // Claims a new id by a row that is not yet ready (scope "manual", object key `key`): of two
    // writers of one new id one claims it. `claimed` tells whether this call did; `holder`
    // receives the id's owner when another row holds it.
    db::result ClaimNewId(const std::string& id, const std::string& key, int64_t user,
                          bool& claimed, std::optional<int64_t>& holder);
    // Releases a claim whose write failed, unless a file was left at its key.
    void ReleaseClaim(const std::string& id, const std::string& key);
    // Whether the user may start one more unfinished upload of this size; `refusal` receives
    // the reply's text when not (and a line is logged). Runs inside the start's transaction.
    db::result PendingUploadRefusal(db::connection& conn, int64_t user, uint64_t totalSize,
                                    const ContentLimits& limits, int64_t now,
                                    std::string_view& refusal) const;
    // Whether `user` may own the object `id` with `size` bytes: the one check of the stored
    // objects' bounds, called by every write that makes or grows an object (whole, rewrite, upload
    // start and completion). The user's other stored objects are counted with it; the object's
    // own row counts as before only once stored (a claim or an unfinished upload adds one).
    // `refusal` receives the reply's text when not (and a line is logged). Run inside the
    // write's transaction, so that writes racing on other threads cannot pass it together.
    db::result StoredObjectRefusal(db::connection& conn, int64_t user, std::string_view id,
                                   uint64_t size, const ContentLimits& limits,
                                   std::string_view& refusal) const;
    // Marks an upload cancelled (state 2) while it is unfinished and its last change is before
    // `before`; `marked` tells whether it was. A cancelled upload refuses chunks and completion.
    static db::result MarkCancelled(db::connection& conn, std::string_view uploadId, int64_t before,
                                    bool& marked);
    // Removes a cancelled upload's file, then its rows; false (logged) when either stays, for
    // the start-up to take. `what` names the step in the lines.
    bool DropCancelled(db::connection& conn, std::string_view uploadId, std::string_view blobId,
                       std::string_view key, std::string_view what);
    // Deletes the rows of an upload in one transaction while it is unfinished; `dropped`
    // tells whether it was.
    static db::result DropUploadRows(db::connection& conn, std::string_view uploadId,
                                     std::string_view blobId, bool& dropped);
    // Writes the bytes of the object `id` to a new file under `key` (no file may be there) and
    // switches the object's row to it, made when missing; the file the row named before goes.
    // On failure the row and the files are as they were, and `error` is the reply's text.
    bool StoreObject(int64_t owner, const std::string& id, const std::string& key,
                     std::string_view body, std::string_view contentType, std::string& error);
    // The transaction of StoreObject: weighs the bounds again (`refusal`), and makes or updates
    // the row to describe `meta` under `key`; `replaced` receives the key the row named before.
    db::result SwitchObject(db::connection& conn, int64_t owner, const std::string& id,
                            const std::string& key, const Storage::Meta& meta,
                            const ContentLimits& limits, std::string_view& refusal,
                            std::string& replaced) const;
    // One object of a deletion: kept while a live message other than the deleted ones links it
    // (or it lives in no chat), else removed, file first.
    enum class Unlinked { kKept, kRemoved, kFailed };
    Unlinked UnlinkObject(db::connection& history, db::connection& conn, const std::string& id,
                          const std::string& guid, const std::unordered_set<std::string>& deleted);
    // The deletion's side of the link claims: true when no claim holds the object, which is
    // then marked as being removed until EndUnlink; false leaves it to the claim's message.
    bool BeginUnlink(std::string_view blobId);
    void EndUnlink(std::string_view blobId);
    void ReleaseLinks(const std::vector<std::string>& ids);
    // The upload's chunk writer: one chunk of an upload is written at a time, since a chunk is
    // written at the recorded size and cuts off whatever lies past it.
    class WriteClaim;

    Storage::Store* store_;
    std::string storageDbPath_;
    // Whether EnsureDatabase made the storage database (it was missing at start).
    bool madeAtStart_ = false;
    std::string historyDbPath_;
    Hooks hooks_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    mutable std::array<std::shared_mutex, 64> readGuards_;
    std::mutex writingMutex_;
    // The uploads whose chunk is being written; guarded by writingMutex_.
    std::set<std::string, std::less<>> writing_;
    std::mutex linksMutex_;
    // The objects claimed by messages being stored, with the number of claims on each, and
    // the objects whose removal has begun; by lower-case id, guarded by linksMutex_.
    std::unordered_map<std::string, uint32_t> linking_;
    std::unordered_set<std::string> unlinking_;
};

}  // namespace Processor
