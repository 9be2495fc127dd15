// Read operations, per-entry fields and per-user changes of Processor::ClientContainer.
#include <algorithm>
#include <mutex>

#include "processor/registry/ClientContainer.h"

namespace Processor {

// Returns a copy made under the shard's shared lock, which is still held while the return value is
// built. A session with no entry gives a default-constructed Client, not an error.
Client ClientContainer::GetClient(const Session& session) const {
    Shard& shard = ShardOf(session.get());
    const std::shared_lock lock(shard.mutex);
    const Client* c = Find(shard, session.get());
    return c == nullptr ? Client() : *c;
}

// A whole record found through an index: its own fields are read under its shard's lock.
Client ClientContainer::CopyIndexed(const Client& c) const {
    Shard& shard = ShardOf(c.session.get());
    const std::shared_lock lock(shard.mutex);
    return c;
}

// Several entries may share one token, so the bucket is searched for the first command connection.
// A token held just by other connection types gives a default Client, the same as an unknown
// token. The index lock stays held while CopyIndexed takes the shard lock: index first, then
// shard, the order the writers below also use.
Client ClientContainer::GetClientByAccessToken(std::string_view access_token) const {
    const auto index = ShareIndex();
    const auto it = byToken_.find(access_token);
    if (it != byToken_.end()) {
        for (const Client* c : it->second) {
            if (c->connection_type == ConnectionType::ctCommand) return CopyIndexed(*c);
        }
    }
    return Client();
}

// Each record is copied under its shard's lock when the walk reaches it.
std::vector<Client> ClientContainer::GetClients() const {
    // The walk uses a view of the listing and does not take the index lock.
    const Listing::ViewPtr view = listing_.Read();
    std::vector<Client> out;
    out.reserve(view->size());
    view->ForEach([&](const Listed& l) {
        // The lock lasts for one callback, so the result is not a snapshot of a single moment: the
        // first record may have changed by the time the last one is copied.
        const std::shared_lock lock(ShardOf(l.entry->session.get()).mutex);
        out.push_back(*l.entry);
    });
    return out;
}

ClientContainer::Sessions ClientContainer::GetSessions() const {
    const Listing::ViewPtr view = listing_.Read();
    Sessions out;
    out.reserve(view->size());
    view->ForEach([&](const Listed& l) { out.push_back(l.entry->session); });
    return out;
}

// Returns the sessions of all the user's entries, with no check of staleness or connection type;
// GetCommandSessions applies that filter. No entries gives an empty list.
ClientContainer::Sessions ClientContainer::GetSessions(int64_t id) const {
    Sessions out;
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) out.push_back(c->session);
    }
    return out;
}

ClientContainer::Sessions ClientContainer::GetSessions(std::string_view login) const {
    Sessions out;
    const auto index = ShareIndex();
    if (const auto it = byLogin_.find(login); it != byLogin_.end()) {
        for (const Client* c : it->second) out.push_back(c->session);
    }
    return out;
}

ClientContainer::Sessions ClientContainer::GetCommandSessions() const {
    const Listing::ViewPtr view = listing_.Read();
    Sessions out;
    out.reserve(view->size());
    view->ForEach([&](const Listed& l) {
        if (l.IsLiveCommand()) out.push_back(l.entry->session);
    });
    return out;
}

ClientContainer::Sessions ClientContainer::GetCommandSessions(int64_t id) const {
    Sessions out;
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (IsLiveCommand(*c)) out.push_back(c->session);
        }
    }
    return out;
}

ClientContainer::Sessions ClientContainer::GetCommandSessions(std::string_view login) const {
    Sessions out;
    const auto index = ShareIndex();
    if (const auto it = byLogin_.find(login); it != byLogin_.end()) {
        for (const Client* c : it->second) {
            if (IsLiveCommand(*c)) out.push_back(c->session);
        }
    }
    return out;
}

// Stale entries are passed over, so with a stale and a fresh entry that both have connection 7,
// the fresh one's session is returned. No match gives a null session.
ClientContainer::Session ClientContainer::GetSession(int64_t id, int32_t connection_id) const {
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (!c->stale && c->connection_id == connection_id) return c->session;
        }
    }
    return nullptr;
}

// Having a bucket is the whole test: neither stale nor the connection type is looked at here.
bool ClientContainer::IsOnline(int64_t id) const {
    const auto index = ShareIndex();
    return UserBucket(id) != nullptr;
}

// The set folds repeated users: entries with ids 5, 5 and 9 give {5, 9}. Space is reserved for one
// id per entry, which is the upper bound.
std::unordered_set<int64_t> ClientContainer::GetOnlineIds() const {
    const Listing::ViewPtr view = listing_.Read();
    std::unordered_set<int64_t> out;
    out.reserve(view->size());
    view->ForEach([&](const Listed& l) { out.insert(l.id); });
    return out;
}

// Tests for the key alone, so a login's bucket must be erased when its last entry leaves, as
// Update does. An empty bucket left behind would report the login as online.
bool ClientContainer::IsOnline(std::string_view login) const {
    const auto index = ShareIndex();
    return byLogin_.count(login) != 0;
}

// Counts connections, not users: a user with two live command entries adds 2.
uint32_t ClientContainer::GetClientsCount() const {
    const Listing::ViewPtr view = listing_.Read();
    uint32_t count = 0;
    view->ForEach([&](const Listed& l) { count += l.IsLiveCommand() ? 1 : 0; });
    return count;
}

// Any entry can answer for the user because Update writes the same limit to all of them, so the
// front one is taken. Update holds the index exclusively, which is why the shared index lock is
// enough here without a shard lock. front() needs a non-empty bucket.
uint64_t ClientContainer::GetTimeLimit(int64_t id) const {
    const auto index = ShareIndex();
    const Bucket* bucket = UserBucket(id);
    return bucket == nullptr ? 0 : bucket->front()->time_limit;
}

std::string ClientContainer::GetName(int64_t id) const {
    const auto index = ShareIndex();
    const Bucket* bucket = UserBucket(id);
    return bucket == nullptr ? std::string() : bucket->front()->name;
}

// ---- fields of one entry --------------------------------------------------------------

// Reads one field of the session's entry under its shard's shared lock, or returns `absent`.
#define MV_READ_FIELD(expr, absent)                \
    Shard& shard = ShardOf(session.get());         \
    const std::shared_lock lock(shard.mutex);      \
    const Client* c = Find(shard, session.get());  \
    return c == nullptr ? (absent) : (expr)

// Only for an entry's own fields (see the class comment): the indexes are not locked. True when
// the entry was there to take the change.
#define MV_WRITE_FIELD(stmt)                        \
    Shard& shard = ShardOf(session.get());          \
    const std::unique_lock lock(shard.mutex);       \
    Client* c = Find(shard, session.get());         \
    if (c == nullptr) return false;                 \
    stmt;                                           \
    return true

// An unknown session gives 0, so a caller cannot tell it from an entry whose id is 0.
int64_t ClientContainer::GetId(const Session& session) const { MV_READ_FIELD(c->id, 0); }

int32_t ClientContainer::GetConnectionId(const Session& session) const {
    MV_READ_FIELD(c->connection_id, 0);
}

int32_t ClientContainer::GetNumber(const Session& session) const { MV_READ_FIELD(c->number, 0); }

uint64_t ClientContainer::GetTimeLimit(const Session& session) const {
    MV_READ_FIELD(c->time_limit, uint64_t{0});
}

std::string ClientContainer::GetName(const Session& session) const {
    MV_READ_FIELD(c->name, std::string());
}

std::string ClientContainer::GetSecureKey(const Session& session) const {
    MV_READ_FIELD(c->secure_key, std::string());
}

std::string ClientContainer::GetAccessToken(const Session& session) const {
    MV_READ_FIELD(c->access_token, std::string());
}

// Group lists are changed below with both the index and the shard lock held, so the shard lock
// alone is enough to copy one.
std::vector<Proto::Group> ClientContainer::GetGroups(const Session& session) const {
    MV_READ_FIELD(c->groups, std::vector<Proto::Group>());
}

uint32_t ClientContainer::GetMaxInputBitrate(const Session& session) const {
    MV_READ_FIELD(c->max_input_bitrate, 0u);
}

bool ClientContainer::SetMaxBitrate(const Session& session, uint32_t bitrate) {
    MV_WRITE_FIELD(c->max_input_bitrate = bitrate);
}

std::vector<uint32_t> ClientContainer::GetSSRCs(const Session& session) const {
    MV_READ_FIELD(c->ssrcs, std::vector<uint32_t>());
}

// An SSRC already in the list is not added again, yet the result is still true: it says that the
// session has an entry, not that the list grew. Adding 7 to {7} leaves {7} and returns true.
bool ClientContainer::AddSSRC(const Session& session, uint32_t ssrc) {
    MV_WRITE_FIELD(if (std::find(c->ssrcs.begin(), c->ssrcs.end(), ssrc) == c->ssrcs.end())
                       c->ssrcs.push_back(ssrc));
}

// One erase is enough because AddSSRC keeps the values unique. An SSRC that is not in the list
// also gives true. The macro takes both statements as one argument, which works as long as each
// comma stays inside parentheses.
bool ClientContainer::DeleteSSRC(const Session& session, uint32_t ssrc) {
    MV_WRITE_FIELD(const auto it = std::find(c->ssrcs.begin(), c->ssrcs.end(), ssrc);
                   if (it != c->ssrcs.end()) c->ssrcs.erase(it));
}

DeviceContainer::Map ClientContainer::GetDevices(const Session& session) const {
    MV_READ_FIELD(c->devices.Devices(), DeviceContainer::Map());
}

// True means the session had an entry; nothing that DeviceContainer reports about the device
// itself reaches the caller.
bool ClientContainer::AddDevice(const Session& session, int32_t device_id, DeviceTypeValue type,
                                uint32_t resolution, std::string_view name,
                                std::string_view metadata) {
    MV_WRITE_FIELD(c->devices.AddDevice(device_id, type, resolution, name, metadata));
}

bool ClientContainer::DeleteDevice(const Session& session, int32_t device_id) {
    MV_WRITE_FIELD(c->devices.DeleteDevice(device_id));
}

// Undefined stands for an unknown session; the answer for an unknown device is left to
// DeviceContainer.
DeviceTypeValue ClientContainer::GetDeviceType(const Session& session, int32_t device_id) const {
    MV_READ_FIELD(c->devices.GetType(device_id), Proto::DeviceType::Undefined);
}

bool ClientContainer::SetDeviceResolution(const Session& session, int32_t device_id,
                                          uint32_t resolution) {
    MV_WRITE_FIELD(c->devices.SetResolution(device_id, resolution));
}

#undef MV_READ_FIELD
#undef MV_WRITE_FIELD

// The token is an index key, so MV_WRITE_FIELD would not do: the entry has to move between buckets
// of byToken_ while its field changes. With token A held by c1 and c2, giving c1 token B leaves A
// with {c2} and B with {c1}.
bool ClientContainer::SetAccessToken(const Session& session, std::string_view token,
                                     int64_t token_time) {
    const auto index = LockIndex();
    Shard& shard = ShardOf(session.get());
    const std::unique_lock lock(shard.mutex);
    Client* c = Find(shard, session.get());
    // Leaves before anything has changed, so a false result means the index is untouched.
    if (c == nullptr) return false;
    // This lookup needs the old token, so it must come before the assignment; afterwards the old
    // bucket could not be found and would keep pointing at this entry.
    if (const auto it = byToken_.find(c->access_token); it != byToken_.end()) {
        std::erase(it->second, c);
        if (it->second.empty()) byToken_.erase(it);
    }
    c->access_token = token;
    c->token_time = token_time;
    byToken_[c->access_token].push_back(c);
    return true;
}

// Tells whether channel is a non-command connection that belongs to the given command session.
// Unknown channels and command connections give false.
bool ClientContainer::IsChannelOf(const Session& channel, const Session& command) const {
    // The null check on command matters for the comparison below: two empty weak pointers count as
    // having the same owner, so a channel with no command session would match a null command.
    if (!channel || !command) return false;
    Shard& shard = ShardOf(channel.get());
    const std::shared_lock lock(shard.mutex);
    const Client* c = Find(shard, channel.get());
    if (c == nullptr || c->connection_type == ConnectionType::ctCommand) return false;
    const std::weak_ptr<IWSSession> own(command);
    // Neither side ordering before the other means both share one control block. This works
    // without locking the weak pointer, and an expired session does not match a new one placed at
    // the same address.
    return !c->command_session.owner_before(own) && !own.owner_before(c->command_session);
}

// ---- changes to every entry of a user or group -------------------------------------------

// Changes every entry of the user, under the index lock and each entry's shard lock.
void ClientContainer::ChangeEntriesOf(int64_t id, const std::function<void(Client&)>& change) {
    // The callback runs with both locks held, so it must work on the Client directly and not call
    // methods here that lock. It must also leave byUser_ alone, since the loop is walking one of
    // its buckets.
    const auto index = LockIndex();
    const auto it = byUser_.find(id);
    if (it == byUser_.end()) return;
    for (Client* c : it->second) {
        // Released at the end of each pass, so this loop holds one shard lock at a time.
        const std::unique_lock lock(ShardOf(c->session.get()).mutex);
        change(*c);
    }
}

// Writes the user's data to each of their entries. The login is also an index key, so a changed
// one moves the entry in byLogin_, which the index lock taken by ChangeEntriesOf allows. A user
// with no entries is ignored.
void ClientContainer::Update(int64_t id, std::string_view login, std::string_view name,
                             const std::vector<Proto::Group>& groups, int32_t number,
                             uint64_t time_limit) {
    ChangeEntriesOf(id, [&](Client& c) {
        if (c.login != login) {
            Bucket& old = byLogin_[c.login];
            // Relies on each entry being in the bucket of its current login, because erase needs
            // an iterator to a real element.
            old.erase(std::find(old.begin(), old.end(), &c));
            // Must run while c.login still holds the old key; old is dangling afterwards. For a
            // user with two entries, the first pass leaves one in the old bucket and the second
            // pass removes the bucket.
            if (old.empty()) byLogin_.erase(c.login);
            c.login = login;
            byLogin_[c.login].push_back(&c);
        }
        c.name = name;
        c.groups = groups;
        c.number = number;
        c.time_limit = time_limit;
    });
}

// Replaces the stored copy of the group in every entry that has one with the same id; entries
// without it are left alone.
void ClientContainer::UpdateGroup(const Proto::Group& group) {
    const auto index = LockIndex();
    for (auto& [id, bucket] : byUser_) {
        for (Client* c : bucket) {
            // The search needs no shard lock, since group lists are changed under the exclusive
            // index lock held here. The shard lock below keeps out readers such as GetGroups,
            // which do not take the index lock.
            const auto it = std::find_if(c->groups.begin(), c->groups.end(),
                                         [&](const Proto::Group& g) { return g.id == group.id; });
            if (it == c->groups.end()) continue;
            const std::unique_lock lock(ShardOf(c->session.get()).mutex);
            *it = group;
        }
    }
}

// Reaches the entries that exist now; a user without any is skipped silently.
void ClientContainer::AddToGroup(int64_t id, const Proto::Group& group) {
    ChangeEntriesOf(id, [&](Client& c) { c.groups.push_back(group); });
}

void ClientContainer::SetGrants(int64_t id, uint32_t grants) {
    ChangeEntriesOf(id, [&](Client& c) { c.grants = grants; });
}

}  // namespace Processor
