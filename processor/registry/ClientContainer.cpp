#include "processor/registry/ClientContainer.h"

#include <algorithm>
#include <mutex>

#include "common/Crypto.h"
#include "common/Random.h"
#include "common/md5.h"

namespace Processor {

namespace {

int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A lock of Lock's kind on m: tried again up to kSpins times, a CPU pause apart (some
// microseconds in all), before the thread sleeps on it. Logons and logouts take the index
// lock some ten times each for well under a microsecond; a thread that sleeps on it pays a
// futex wait and wake-up, several microseconds, which under a reconnect storm was most of
// what the registry cost.
template <class Lock>
Lock SpinThenLock(std::shared_mutex& m) {
    constexpr int kSpins = 200;
    Lock lock(m, std::try_to_lock);
    for (int i = 0; i < kSpins && !lock.owns_lock(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
        (void)lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

void EraseFrom(std::vector<Client*>& bucket, Client* c) {
    const auto it = std::find(bucket.begin(), bucket.end(), c);
    if (it != bucket.end()) bucket.erase(it);
}

template <class Map, class Key>
void RemoveFromIndex(Map& index, const Key& key, Client* c) {
    const auto it = index.find(key);
    if (it == index.end()) return;
    EraseFrom(it->second, c);
    if (it->second.empty()) index.erase(it);
}

bool SameOwner(const std::weak_ptr<IWSSession>& a, const std::weak_ptr<IWSSession>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// The one command session that the entries holding a token stand for (a command entry for
// itself, a channel for the command session it logged on under); empty when they stand for
// more than one, or for one that is gone. A token that two command sessions hold (a logon with
// the other's token) leaves its channels to neither.
std::weak_ptr<IWSSession> CommandOf(const std::vector<Client*>& holders) {
    std::weak_ptr<IWSSession> one;
    for (const Client* h : holders) {
        std::weak_ptr<IWSSession> w = h->connection_type == ConnectionType::ctCommand
                                          ? std::weak_ptr<IWSSession>(h->session)
                                          : h->command_session;
        if (w.expired()) return {};
        if (one.expired()) {
            one = std::move(w);
        } else if (!SameOwner(one, w)) {
            return {};
        }
    }
    return one;
}

// A stale command entry that no path has claimed to end.
bool IsStaleCommand(const Client& c) {
    return c.connection_type == ConnectionType::ctCommand && c.stale && !c.ending;
}

}  // namespace

bool ClientContainer::TokenEqual::operator()(std::string_view a, std::string_view b) const {
    return Common::ConstantTimeEqual(a, b);
}

ClientContainer::ClientContainer() : ClientContainer(&SteadyNanoseconds) {}

ClientContainer::ClientContainer(Clock clock) : clock_(std::move(clock)) {}

// An opaque token: MD5 of a random version-4 UUID in canonical text form (32 hex digits).
std::string ClientContainer::MakeAccessToken(std::string_view given) {
    if (!given.empty()) return std::string(given);
    const std::string bytes = Common::RandomBytes(16);
    std::string text;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (i == 6) b = (b & 0x0F) | 0x40;  // version 4
        if (i == 8) b = (b & 0x3F) | 0x80;  // RFC 4122 variant
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return md5(text);
}

std::unique_lock<std::shared_mutex> ClientContainer::LockIndex() const {
    return SpinThenLock<std::unique_lock<std::shared_mutex>>(indexMutex_);
}

std::shared_lock<std::shared_mutex> ClientContainer::ShareIndex() const {
    return SpinThenLock<std::shared_lock<std::shared_mutex>>(indexMutex_);
}

std::unique_lock<std::shared_mutex> ClientContainer::LockShard(Shard& shard) {
    return SpinThenLock<std::unique_lock<std::shared_mutex>>(shard.mutex);
}

ClientContainer::Shard& ClientContainer::ShardOf(const IWSSession* key) const {
    // Sessions are heap objects: the low bits say little, a multiplicative hash mixes them up.
    const auto bits = reinterpret_cast<uintptr_t>(key) * uint64_t{0x9E3779B97F4A7C15};
    return shards_[(bits >> 32) % kShards];
}

Client* ClientContainer::Find(const Shard& shard, const IWSSession* key) const {
    const auto it = shard.clients.find(key);
    return it == shard.clients.end() ? nullptr : it->second.get();
}

const ClientContainer::Bucket* ClientContainer::UserBucket(int64_t id) const {
    const auto it = byUser_.find(id);
    return it == byUser_.end() ? nullptr : &it->second;
}

void ClientContainer::Index(Client* c) {
    byUser_[c->id].push_back(c);
    byLogin_[c->login].push_back(c);
    byToken_[c->access_token].push_back(c);
    if (c->stale) stale_.insert(c);
    staleCount_.store(stale_.size(), std::memory_order_release);
    listedAt_[c] = listing_.Add(Listed{c, c->id, c->connection_type, c->stale, c->ending});
}

void ClientContainer::Unindex(Client* c) {
    RemoveFromIndex(byUser_, c->id, c);
    RemoveFromIndex(byLogin_, c->login, c);
    RemoveFromIndex(byToken_, c->access_token, c);
    stale_.erase(c);
    staleCount_.store(stale_.size(), std::memory_order_release);
    const auto at = listedAt_.find(c);
    if (at == listedAt_.end()) return;  // unreachable: every indexed entry is listed
    const size_t pos = at->second;
    listedAt_.erase(at);
    listing_.Remove(pos);
    if (pos < listing_.Size()) listedAt_[listing_.At(pos).entry] = pos;  // the one moved
}

void ClientContainer::Relist(const Client* c) {
    if (const auto at = listedAt_.find(c); at != listedAt_.end()) {
        listing_.Set(at->second, Listed{c, c->id, c->connection_type, c->stale, c->ending});
    }
}

ClientContainer::Entry ClientContainer::Erase(Shard& shard, const IWSSession* key) {
    const auto it = shard.clients.find(key);
    if (it == shard.clients.end()) return nullptr;
    Entry gone = std::move(it->second);
    Unindex(gone.get());
    listing_.Retain(gone);
    shard.clients.erase(it);
    return gone;
}

// Numbers in use by any entry of the user (stale ones keep theirs for a reconnect), so that two
// connections of one user never share a number. The lowest positive number not in use.
int32_t ClientContainer::LowestFreeConnectionId(int64_t id) const {
    const Bucket* bucket = UserBucket(id);
    if (bucket == nullptr) return 1;
    std::vector<bool> used(bucket->size() + 2, false);
    for (const Client* c : *bucket) {
        if (c->connection_id > 0 && static_cast<size_t>(c->connection_id) < used.size()) {
            used[c->connection_id] = true;
        }
    }
    for (size_t n = 1; n < used.size(); ++n) {
        if (!used[n]) return static_cast<int32_t>(n);
    }
    return static_cast<int32_t>(used.size());  // unreachable: one of size()+1 numbers is free
}

size_t ClientContainer::LiveEntriesLocked(int64_t id, const IWSSession* except) const {
    const Bucket* bucket = UserBucket(id);
    if (bucket == nullptr) return 0;
    size_t live = 0;
    for (const Client* c : *bucket) {
        if (!c->stale && c->session.get() != except) ++live;
    }
    return live;
}

bool ClientContainer::AtEntryBound(int64_t id) const {
    const size_t most = MaxEntriesPerUser();
    if (most == 0) return false;
    const auto index = ShareIndex();
    return LiveEntriesLocked(id, nullptr) >= most;
}

Client ClientContainer::AddClient(const Session& session, Proto::MemberType type,
                                  std::string_view login, std::string_view name, int64_t id,
                                  const std::vector<Proto::Group>& groups, int32_t number,
                                  uint32_t grants, uint64_t time_limit, std::string_view secure_key,
                                  std::string_view access_token,
                                  std::string_view control_instance_id, int64_t token_time) {
    // The record is built and copied outside the lock: under it, only the connection number
    // is chosen and the indexes change, so that concurrent logons wait on each other briefly.
    auto c = std::make_shared<Client>();
    c->access_token = MakeAccessToken(access_token);
    c->token_time = token_time;
    c->peer_ip = session->client_ip();
    c->peer_port = session->client_port();
    c->id = id;
    c->session = session;
    c->type = type;
    c->connection_type = ConnectionType::ctCommand;
    c->number = number;
    c->login = login;
    c->name = name;
    c->control_instance_id = control_instance_id;
    c->groups = groups;
    c->grants = grants;
    c->time_limit = time_limit;
    c->secure_key = secure_key;
    Client added(*c);
    Shard& shard = ShardOf(session.get());
    Retired retired;  // let go after the locks
    {
        const auto index = LockIndex();
        const auto lock = LockShard(shard);
        const size_t most = MaxEntriesPerUser();
        if (most != 0 && LiveEntriesLocked(id, nullptr) >= most) return Client();
        const auto [it, inserted] = shard.clients.try_emplace(session.get(), c);
        if (!inserted) return Client();
        c->connection_id = LowestFreeConnectionId(id);
        Index(c.get());
        retired = listing_.Publish();
        added.connection_id = c->connection_id;
    }
    session->logged_on();
    return added;
}

Client ClientContainer::AddClient(const Session& session, std::string_view access_token,
                                  ConnectionType connection_type) {
    auto c = std::make_shared<Client>();
    c->session = session;
    c->access_token = access_token;
    c->connection_type = connection_type;
    c->peer_ip = session->client_ip();
    c->peer_port = session->client_port();
    Shard& shard = ShardOf(session.get());
    Retired retired;  // let go after the locks
    Client added;
    {
        const auto index = LockIndex();
        const auto lock = LockShard(shard);
        const auto match = byToken_.find(access_token);
        if (match == byToken_.end() || match->second.empty()) return Client();
        c->id = match->second.front()->id;
        c->login = match->second.front()->login;
        c->command_session = CommandOf(match->second);
        // A session registered already (of any channel) keeps its entry: replaced, a command
        // entry would leave its conference seat and its presence with nobody to end them.
        if (shard.clients.count(session.get()) != 0) return Client();
        const size_t most = MaxEntriesPerUser();
        if (most != 0 && LiveEntriesLocked(c->id, session.get()) >= most) return Client();
        c->connection_id = LowestFreeConnectionId(c->id);
        Index(c.get());
        shard.clients.emplace(session.get(), c);
        retired = listing_.Publish();
        added = *c;
    }
    session->logged_on();
    return added;
}

Client ClientContainer::RestoreStaleCommandSession(
    const Session& stale_session, const Session& new_session, Proto::MemberType type,
    std::string_view login, std::string_view name, const std::vector<Proto::Group>& groups,
    int32_t number, uint32_t grants, uint64_t time_limit, std::string_view secure_key,
    std::string_view access_token, std::string_view control_instance_id, int64_t token_time) {
    std::string token = MakeAccessToken(access_token);
    std::string ip = new_session->client_ip(), port = new_session->client_port();
    Shard& from = ShardOf(stale_session.get());
    Shard& to = ShardOf(new_session.get());
    Entry old;  // both let go after the locks
    Retired retired;
    auto index = LockIndex();
    // Both shards, or the one if they are the same; std::lock orders the two.
    std::unique_lock fromLock(from.mutex, std::defer_lock);
    std::unique_lock toLock(to.mutex, std::defer_lock);
    if (&from == &to) {
        fromLock.lock();
    } else {
        std::lock(fromLock, toLock);
    }
    if (to.clients.count(new_session.get()) != 0) return Client();
    const auto it = from.clients.find(stale_session.get());
    if (it == from.clients.end() || !IsStaleCommand(*it->second)) return Client();
    // A new record under the new key, so that a record's session never changes: the full-table
    // reads find a record's shard from it without a lock.
    old = std::move(it->second);
    Unindex(old.get());
    listing_.Retain(old);
    from.clients.erase(it);
    Entry c = std::make_shared<Client>(*old);
    c->session = new_session;
    c->peer_ip = std::move(ip);
    c->peer_port = std::move(port);
    c->type = type;
    c->login = login;
    c->name = name;
    c->control_instance_id = control_instance_id;
    c->groups = groups;
    c->number = number;
    c->grants = grants;
    c->time_limit = time_limit;
    c->secure_key = secure_key;
    c->access_token = std::move(token);
    c->token_time = token_time;
    ++c->stale_generation;
    c->stale = false;
    c->stale_time = 0;
    Index(c.get());
    to.clients.emplace(new_session.get(), c);
    retired = listing_.Publish();
    Client restored = *c;
    if (toLock.owns_lock()) toLock.unlock();
    fromLock.unlock();
    index.unlock();
    new_session->logged_on();
    return restored;
}

Client ClientContainer::DeleteClient(const Session& session) {
    Shard& shard = ShardOf(session.get());
    Entry gone;  // both let go after the locks
    Retired retired;
    {
        const auto index = LockIndex();
        const auto lock = LockShard(shard);
        gone = Erase(shard, session.get());
        retired = listing_.Publish();
    }
    // Out of the shard, the record has no writer left.
    return gone ? *gone : Client();
}

Client ClientContainer::ClaimEnding(const Session& session, bool stale_only) {
    Shard& shard = ShardOf(session.get());
    Retired retired;  // let go after the locks
    const auto index = LockIndex();
    const auto lock = LockShard(shard);
    Client* c = Find(shard, session.get());
    if (c == nullptr || c->ending || (stale_only && !IsStaleCommand(*c))) return Client();
    c->ending = true;
    Relist(c);
    retired = listing_.Publish();
    return *c;
}

bool ClientContainer::IsEnding(const Session& session) const {
    Shard& shard = ShardOf(session.get());
    const std::shared_lock lock(shard.mutex);
    const Client* c = Find(shard, session.get());
    return c == nullptr || c->ending;
}

bool ClientContainer::MarkCommandSessionStale(const Session& session, uint64_t& generation) {
    const int64_t now = clock_();
    Shard& shard = ShardOf(session.get());
    Retired retired;  // let go after the locks
    const auto index = LockIndex();
    const auto lock = LockShard(shard);
    Client* c = Find(shard, session.get());
    if (c == nullptr || c->connection_type != ConnectionType::ctCommand || c->session != session ||
        c->stale || c->ending) {
        return false;
    }
    c->stale = true;
    generation = ++c->stale_generation;
    c->stale_time = now;
    stale_.insert(c);
    staleCount_.store(stale_.size(), std::memory_order_release);
    Relist(c);
    retired = listing_.Publish();
    return true;
}

bool ClientContainer::IsStale(const Session& session) const {
    Shard& shard = ShardOf(session.get());
    const std::shared_lock lock(shard.mutex);
    const Client* c = Find(shard, session.get());
    return c != nullptr && c->stale;
}

bool ClientContainer::IsStale(const Session& session, uint64_t generation) const {
    Shard& shard = ShardOf(session.get());
    const std::shared_lock lock(shard.mutex);
    const Client* c = Find(shard, session.get());
    return c != nullptr && c->stale && c->session == session && c->stale_generation == generation;
}

ClientContainer::Session ClientContainer::FindStaleCommandSession(int64_t id) const {
    if (staleCount_.load(std::memory_order_acquire) == 0) return nullptr;
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (IsStaleCommand(*c)) return c->session;
        }
    }
    return nullptr;
}

ClientContainer::Sessions ClientContainer::FindStaleCommandSessions(int64_t id) const {
    Sessions out;
    if (staleCount_.load(std::memory_order_acquire) == 0) return out;
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (IsStaleCommand(*c)) out.push_back(c->session);
        }
    }
    return out;
}

ClientContainer::Sessions ClientContainer::FindStaleCommandSessions(
    int64_t id, std::string_view control_instance_id) const {
    Sessions out;
    if (control_instance_id.empty() || staleCount_.load(std::memory_order_acquire) == 0) {
        return out;
    }
    const auto index = ShareIndex();
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (IsStaleCommand(*c) && c->control_instance_id == control_instance_id) {
                out.push_back(c->session);
            }
        }
    }
    return out;
}

ClientContainer::Session ClientContainer::FindActiveCommandSession(
    int64_t id, std::string_view control_instance_id) const {
    if (control_instance_id.empty()) return nullptr;
    const auto index = ShareIndex();
    const Client* best = nullptr;
    if (const Bucket* bucket = UserBucket(id)) {
        for (const Client* c : *bucket) {
            if (IsLiveCommand(*c) && c->control_instance_id == control_instance_id &&
                (best == nullptr || c->connection_id > best->connection_id)) {
                best = c;
            }
        }
    }
    return best == nullptr ? nullptr : best->session;
}

ClientContainer::Sessions ClientContainer::FindExpiredStaleCommandSessions(
    std::chrono::seconds grace) const {
    const int64_t now = clock_();
    const int64_t graceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
    Sessions out;
    if (staleCount_.load(std::memory_order_acquire) == 0) return out;
    const auto index = ShareIndex();
    for (const Client* c : stale_) {
        if (IsStaleCommand(*c) && c->stale_time != 0 && now - c->stale_time >= graceNs) {
            out.push_back(c->session);
        }
    }
    return out;
}

}  // namespace Processor
