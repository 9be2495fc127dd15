#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/registry/Client.h"
#include "processor/registry/PagedSnapshot.h"

namespace Processor {

// The open connections of logged-on users, keyed by session: one command entry per command
// WebSocket (which may turn stale and be taken over by a reconnect), and blob and media entries
// joined under a command entry's access token.
//
// Thread-safe, and each whole operation is atomic, copies included. Every result is a copy (or a
// shared session reference); absence gives the empty record (id -1), 0, -1, empty texts or lists
// as documented, never an error. The registry logs nothing, touches no database and calls
// nothing outside itself while locked.
//
// Locking: the entries live in shards chosen by session, each with its own reader/writer lock,
// so that the many reads of one session's entry never wait for another session's logon or
// logout. One index lock guards the look-ups by user, login, token and staleness. An entry's
// own fields (devices, SSRCs, bitrate limit) change under its shard's lock;
// every other field changes under both locks, so it may be read under either. Locks are taken
// index first, then shard; nothing holds a shard while it waits for the index.
//
// Look-ups by session, user id, login and access token are hash look-ups (secondary indexes);
// "the first entry" of a user, login or token means the earliest registered one still held.
//
// Full-table reads (every record, session, online user or count) take no registry-wide lock:
// they walk a listing of the entries that every registration, removal, restore and stale mark
// republishes copy-on-write (PagedSnapshot), so that they see the entries of one moment however
// long they walk, and logons and logouts never wait for a walk (at most for the copy of one
// record). A record they copy is read under its shard's lock when they reach it; an entry
// removed meanwhile is copied as it was removed.
// A record's session (and so its shard) is fixed for its life: a restore makes a new record.
class ClientContainer {
public:
    using Session = std::shared_ptr<IWSSession>;
    using Sessions = std::vector<Session>;
    // Monotonic time in nanoseconds; stale entries are stamped and expired with it.
    using Clock = std::function<int64_t()>;

    ClientContainer();  // steady_clock
    explicit ClientContainer(Clock clock);
    ClientContainer(const ClientContainer&) = delete;
    ClientContainer& operator=(const ClientContainer&) = delete;

    // --- registration -------------------------------------------------------------------

    // The most live entries (command, blob and media; stale ones not counted) one user may hold
    // at once; 0: no bound. A registration past it is refused (the empty record), so that one
    // account's connections cannot take the connection table from the other users. Set at start.
    void SetMaxEntriesPerUser(size_t most) { maxPerUser_.store(most, std::memory_order_relaxed); }
    size_t MaxEntriesPerUser() const { return maxPerUser_.load(std::memory_order_relaxed); }
    // Whether the user holds as many live entries as the bound allows (false without a bound).
    bool AtEntryBound(int64_t id) const;

    // New command entry with the lowest connection number the user has free. An empty token
    // is replaced by a generated one; token_time dates it (Client::token_time). Empty record
    // when the session is already registered, or when the user is at the bound of entries.
    Client AddClient(const Session& session, Proto::MemberType type, std::string_view login,
                     std::string_view name, int64_t id, const std::vector<Proto::Group>& groups,
                     int32_t number, uint32_t grants, uint64_t time_limit,
                     std::string_view secure_key, std::string_view access_token,
                     std::string_view control_instance_id, int64_t token_time = 0);

    // New blob or media entry for the user whose entries hold the token (id and login of the
    // first of them, the lowest free connection number of that user), noted as a channel of
    // the command session those entries stand for when they stand for one only. Empty record
    // when the session is already registered (its entry stays), when no entry holds the token,
    // or when the user is at the bound of entries.
    Client AddClient(const Session& session, std::string_view access_token,
                     ConnectionType connection_type);

    // Moves a stale command entry to a new session with fresh identity fields (token_time as in
    // AddClient); it keeps id, connection number, kind, devices, SSRCs and bitrate limit. Empty
    // record (and no change) when the new session is registered or the old one is no stale
    // command entry (restored by another logon, or claimed by the path ending it).
    Client RestoreStaleCommandSession(const Session& stale_session, const Session& new_session,
                                      Proto::MemberType type, std::string_view login,
                                      std::string_view name,
                                      const std::vector<Proto::Group>& groups, int32_t number,
                                      uint32_t grants, uint64_t time_limit,
                                      std::string_view secure_key, std::string_view access_token,
                                      std::string_view control_instance_id, int64_t token_time = 0);

    // Removes the session's entry and answers it as it was at its removal (the empty record when
    // there was none): what the entry held until then (its receiver SSRCs, its devices) is in the
    // answer, however late it was added, and nothing is added to it after.
    Client DeleteClient(const Session& session);

    // Claims the ending of the session's entry for the caller, which then ends it (leave, media
    // release, notices) from the returned copy and deletes it. Exactly one caller gets the
    // entry; every other, and every call for an absent entry, gets the empty record. With
    // stale_only, only a stale command entry is claimed (a sweep that meets an entry restored
    // in the meantime leaves it alone). A claimed entry is no longer found stale, restored or
    // marked stale, and no read counts it a live command session.
    Client ClaimEnding(const Session& session, bool stale_only = false);
    // True when no entry of the session is left to end it, or its ending has been claimed: what
    // is given to the session now (a conference seat) is not seen by its ending.
    bool IsEnding(const Session& session) const;

    // --- stale state (the look-ups below skip claimed entries) ---------------------------

    // Marks a live command entry stale (stamped with the clock); false for an absent, secondary,
    // already stale or claimed entry. On true, generation holds the entry's new stale generation.
    bool MarkCommandSessionStale(const Session& session, uint64_t& generation);
    bool IsStale(const Session& session) const;
    // Still in the stale period that MarkCommandSessionStale reported as this generation.
    bool IsStale(const Session& session, uint64_t generation) const;
    Session FindStaleCommandSession(int64_t id) const;
    Sessions FindStaleCommandSessions(int64_t id) const;
    // Empty list for an empty control instance id.
    Sessions FindStaleCommandSessions(int64_t id, std::string_view control_instance_id) const;
    // The live command entry of the user with that instance id and the highest connection
    // number; empty for an empty instance id.
    Session FindActiveCommandSession(int64_t id, std::string_view control_instance_id) const;
    // Stale command entries marked at least `grace` ago.
    Sessions FindExpiredStaleCommandSessions(std::chrono::seconds grace) const;

    // --- records, session lists and counts ----------------------------------------------

    Client GetClient(const Session& session) const;
    // First command entry (stale or not) holding the token.
    Client GetClientByAccessToken(std::string_view access_token) const;
    // The full-table reads: each reads the entries of one moment (see the class comment).
    std::vector<Client> GetClients() const;
    Sessions GetSessions() const;
    Sessions GetSessions(int64_t id) const;
    Sessions GetSessions(std::string_view login) const;
    // Live command sessions: not stale and not claimed for ending (IsLiveCommand).
    Sessions GetCommandSessions() const;
    Sessions GetCommandSessions(int64_t id) const;
    Sessions GetCommandSessions(std::string_view login) const;
    // First live entry of any kind with that user id and connection number.
    Session GetSession(int64_t id, int32_t connection_id) const;
    bool IsOnline(int64_t id) const;
    bool IsOnline(std::string_view login) const;
    // Ids of the users with at least one entry (those IsOnline(id) holds for), no record
    // copied.
    std::unordered_set<int64_t> GetOnlineIds() const;
    uint32_t GetClientsCount() const;  // live command entries
    uint64_t GetTimeLimit(int64_t id) const;
    std::string GetName(int64_t id) const;

    // --- fields of one entry (absent session: the value noted) -------------------------
    // A setter returns false, changing nothing, when the session has no entry (any more): a
    // restore moves the entry to the new session.
    int64_t GetId(const Session& session) const;            // 0
    int32_t GetConnectionId(const Session& session) const;  // 0
    int32_t GetNumber(const Session& session) const;        // 0
    uint64_t GetTimeLimit(const Session& session) const;    // 0
    std::string GetName(const Session& session) const;
    std::string GetSecureKey(const Session& session) const;
    std::string GetAccessToken(const Session& session) const;
    std::vector<Proto::Group> GetGroups(const Session& session) const;
    uint32_t GetMaxInputBitrate(const Session& session) const;  // 0
    bool SetMaxBitrate(const Session& session, uint32_t bitrate);
    // Gives the session's entry a new access token issued at token_time (its channels to come
    // present it); false when the session has no entry.
    bool SetAccessToken(const Session& session, std::string_view token, int64_t token_time);
    // Whether `channel` is a blob or media entry that logged on under the command session
    // `command` (see the channels' AddClient). False for a null or absent session.
    bool IsChannelOf(const Session& channel, const Session& command) const;
    std::vector<uint32_t> GetSSRCs(const Session& session) const;
    bool AddSSRC(const Session& session, uint32_t ssrc);     // kept once
    bool DeleteSSRC(const Session& session, uint32_t ssrc);  // first occurrence
    DeviceContainer::Map GetDevices(const Session& session) const;
    bool AddDevice(const Session& session, int32_t device_id, DeviceTypeValue type,
                   uint32_t resolution, std::string_view name, std::string_view metadata);
    bool DeleteDevice(const Session& session, int32_t device_id);
    DeviceTypeValue GetDeviceType(const Session& session, int32_t device_id) const;  // Undefined
    bool SetDeviceResolution(const Session& session, int32_t device_id, uint32_t resolution);

    // --- changes to every entry of a user or group (stale and secondary ones too) --------

    void Update(int64_t id, std::string_view login, std::string_view name,
                const std::vector<Proto::Group>& groups, int32_t number, uint64_t time_limit);
    // Replaces the first group with the same id in every entry.
    void UpdateGroup(const Proto::Group& group);
    void AddToGroup(int64_t id, const Proto::Group& group);  // appended, no duplicate test
    void SetGrants(int64_t id, uint32_t grants);

private:
    using Entry = std::shared_ptr<Client>;
    using Bucket = std::vector<Client*>;  // registration order
    // What "a live command session" means to every read: a command entry that is neither stale
    // nor claimed for ending.
    static bool IsLiveCommand(ConnectionType type, bool stale, bool ending) {
        return type == ConnectionType::ctCommand && !stale && !ending;
    }
    static bool IsLiveCommand(const Client& c) {
        return IsLiveCommand(c.connection_type, c.stale, c.ending);
    }
    // An entry as the full-table reads see it: the record (its fields read under its shard's
    // lock; a removed one is retained by the listing) and the fields that say what it is,
    // copied so that no lock is needed for them.
    struct Listed {
        const Client* entry = nullptr;
        int64_t id = 0;
        ConnectionType type = ConnectionType::ctNone;
        bool stale = false;
        bool ending = false;
        bool IsLiveCommand() const { return ClientContainer::IsLiveCommand(type, stale, ending); }
    };
    using Listing = PagedSnapshot<Listed>;
    // A published listing that a change replaced; the changing path lets it go after its locks.
    using Retired = Listing::ViewPtr;
    // Texts looked up by string_view without a copy.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct TextEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };
    // Token comparison in constant time for equal lengths (tokens are secrets).
    struct TokenEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    // The entries of the sessions whose keys hash to it.
    struct alignas(64) Shard {
        std::shared_mutex mutex;
        std::unordered_map<const IWSSession*, Entry> clients;  // guarded by mutex
    };
    static constexpr size_t kShards = 16;

    // The index lock, tried for a few microseconds before the thread sleeps on it: its holds
    // are short, and a sleep and wake-up cost more than the wait (see LockIndex in the .cpp).
    std::unique_lock<std::shared_mutex> LockIndex() const;
    std::shared_lock<std::shared_mutex> ShareIndex() const;

    // A shard's lock taken by a path that holds the index lock, tried as the index lock is:
    // the full-table reads hold shards briefly, one record at a time, and a logon that slept
    // on one would keep every other logon waiting on the index meanwhile.
    static std::unique_lock<std::shared_mutex> LockShard(Shard& shard);
    Shard& ShardOf(const IWSSession* key) const;
    Client* Find(const Shard& shard, const IWSSession* key) const;
    // A copy of an entry found through an index (the index lock held).
    Client CopyIndexed(const Client& c) const;
    // Changes every entry of the user (stale and secondary ones too) under both locks.
    void ChangeEntriesOf(int64_t id, const std::function<void(Client&)>& change);
    const Bucket* UserBucket(int64_t id) const;
    // Index and Unindex also change the listing's draft; the caller publishes it, and retains
    // an entry it takes out.
    void Index(Client* c);
    void Unindex(Client* c);
    // The listed copy of the entry's stale and ending state, after a change of it.
    void Relist(const Client* c);
    // Takes the entry out of the shard and the indexes (both locked exclusively); the caller
    // lets it go after unlocking, so that no session is destroyed under the registry's locks.
    Entry Erase(Shard& shard, const IWSSession* key);
    int32_t LowestFreeConnectionId(int64_t id) const;
    // The user's live entries but the session's own (the index lock held).
    size_t LiveEntriesLocked(int64_t id, const IWSSession* except) const;
    static std::string MakeAccessToken(std::string_view given);

    const Clock clock_;
    mutable std::array<Shard, kShards> shards_;
    mutable std::shared_mutex indexMutex_;
    std::unordered_map<int64_t, Bucket> byUser_;                             // guarded by indexMutex_
    std::unordered_map<std::string, Bucket, TextHash, TextEqual> byLogin_;   // guarded by indexMutex_
    std::unordered_map<std::string, Bucket, TextHash, TokenEqual> byToken_;  // guarded by indexMutex_
    std::unordered_set<Client*> stale_;                                      // guarded by indexMutex_
    // Every entry, for the full-table reads; changed under the index lock, read without it.
    Listing listing_;
    std::unordered_map<const Client*, size_t> listedAt_;  // guarded by indexMutex_
    // stale_'s size, written under the index lock: the stale look-ups of every logon answer
    // without the lock while no entry is stale, which is nearly always.
    std::atomic<size_t> staleCount_{0};
    std::atomic<size_t> maxPerUser_{0};
};

}  // namespace Processor
