/*
 * Keeps conferences in memory, each with its connected clients and its separate member list,
 * behind one shared mutex. The records live in conferences_ by id; tagIds_ leads from a tag to an
 * id, and sessionConferences_ lists the conference ids of each session. Public methods take mutex_
 * once, shared to read and exclusive to change, then call private helpers that expect it to be
 * held. Removal goes through Erase, which clears both indexes before the record goes, so that they
 * do not name a conference that has ended.
 */
#include "processor/registry/ConferenceContainer.h"

#include <algorithm>
#include <mutex>

namespace Processor {

namespace {

// Linear search for the first record with this user id; the end iterator means none. Seq is
// deduced with its constness, so the same code serves readers and writers.
template <class Seq>
auto FindUser(Seq& seq, int64_t user_id) {
    return std::find_if(seq.begin(), seq.end(),
                        [&](const ConferenceContainer::Client& c) { return c.id == user_id; });
}

}  // namespace

// A tag is resolved in two steps, tag to id and id to record, and a miss at either step gives
// conferences_.end().
ConferenceContainer::Map::iterator ConferenceContainer::FindIt(const ConferenceKey& key) {
    if (key.ById()) return conferences_.find(key.id());
    const auto t = tagIds_.find(key.tag());
    return t == tagIds_.end() ? conferences_.end() : conferences_.find(t->second);
}

ConferenceContainer::Map::const_iterator ConferenceContainer::FindIt(
    const ConferenceKey& key) const {
    if (key.ById()) return conferences_.find(key.id());
    const auto t = tagIds_.find(key.tag());
    return t == tagIds_.end() ? conferences_.end() : conferences_.find(t->second);
}

// The pointer leads into the map, so it must not be used once the caller has released mutex_.
ConferenceContainer::Conference* ConferenceContainer::Find(const ConferenceKey& key) {
    const auto it = FindIt(key);
    return it == conferences_.end() ? nullptr : &it->second;
}

const ConferenceContainer::Conference* ConferenceContainer::Find(const ConferenceKey& key) const {
    const auto it = FindIt(key);
    return it == conferences_.end() ? nullptr : &it->second;
}

// Ends whichever conference holds the tag, so that a tag names one conference at most. Callers
// then enter the tag for their own record.
void ConferenceContainer::DropTagHolder(std::string_view tag) {
    if (const auto it = FindIt(ConferenceKey::Tag(tag)); it != conferences_.end()) Erase(it);
}

// Needs the exclusive lock. conf refers to the record inside the map, so the map's own erase has
// to come last.
void ConferenceContainer::Erase(Map::iterator it) {
    const Conference& conf = it->second;
    DisconnectAll(conf);
    // The tag entry goes only if it still leads to this conference; one that leads to another id
    // belongs to that conference.
    if (const auto t = tagIds_.find(conf.tag); t != tagIds_.end() && t->second == conf.id) {
        tagIds_.erase(t);
    }
    conferences_.erase(it);
}

// Copies one field, chosen by a member pointer, under the shared lock. type_identity_t keeps
// missing out of type deduction, so T comes from the field alone: with founder_id a plain -1
// converts to int64_t instead of clashing with it.
template <class Key, class T>
T ConferenceContainer::ReadField(const Key& key, T Conference::*field,
                                 std::type_identity_t<T> missing) const {
    std::shared_lock lock(mutex_);
    const Conference* conf;
    // Chosen at compile time: a plain id goes straight to FindById, while a ConferenceKey may
    // first need its tag resolved.
    if constexpr (std::is_same_v<Key, int64_t>) {
        conf = FindById(key);
    } else {
        conf = Find(key);
    }
    return conf == nullptr ? missing : conf->*field;
}

// front() needs a non-empty list, which holds because Disconnected removes a session's key along
// with its last id. Ids keep the order of joining: when a session listed under {4, 9} leaves 4,
// its first conference becomes 9.
const ConferenceContainer::Conference* ConferenceContainer::FirstOf(
    const IWSSession* session) const {
    const auto it = sessionConferences_.find(session);
    return it == sessionConferences_.end() ? nullptr : FindById(it->second.front());
}

// Adds one id per call without looking for a duplicate, and Disconnected removes one per call, so
// the two must be paired.
void ConferenceContainer::Connected(const IWSSession* session, int64_t id) {
    sessionConferences_[session].push_back(id);
}

void ConferenceContainer::Disconnected(const IWSSession* session, int64_t id) {
    const auto it = sessionConferences_.find(session);
    if (it == sessionConferences_.end()) return;
    auto& ids = it->second;
    if (const auto i = std::find(ids.begin(), ids.end(), id); i != ids.end()) ids.erase(i);
    // ids refers to the list inside this map element, so the element is erased as the last step.
    if (ids.empty()) sessionConferences_.erase(it);
}

// Reads the client list to find the sessions, so it must run before that list is moved away or
// cleared.
void ConferenceContainer::DisconnectAll(const Conference& conf) {
    for (const Client& c : conf.clients) Disconnected(c.session.get(), conf.id);
}

// The record is filled in before the lock is taken, which keeps the exclusive hold short. A
// conference that already has this tag or this id is replaced, and its clients and members are not
// carried over.
void ConferenceContainer::AddConference(std::string_view tag, int64_t id, std::string_view name,
                                        std::string_view descr, Proto::ConferenceType type,
                                        int64_t founder_id, uint32_t grants, bool temp) {
    Conference conf;
    conf.id = id;
    conf.founder_id = founder_id;
    conf.name = name;
    conf.descr = descr;
    conf.type = type;
    conf.grants = grants;
    conf.temp = temp;
    conf.tag = tag;
    std::unique_lock lock(mutex_);
    DropTagHolder(tag);
    // Tag and id can clash with two different records. With 1 under "a" and 2 under "b", adding id
    // 1 with tag "b" first ends 2, then the old 1 together with tag "a", and leaves just 1 under
    // "b".
    if (const auto old = conferences_.find(id); old != conferences_.end()) Erase(old);
    // Must come before the next line, which moves conf and its tag away.
    tagIds_.insert_or_assign(conf.tag, id);
    conferences_.emplace(id, std::move(conf));
}

// Changes the record in place, so clients, members and layout survive. An unknown id is ignored.
void ConferenceContainer::UpdateConference(int64_t id, std::string_view tag, std::string_view name,
                                           std::string_view descr, Proto::ConferenceType type,
                                           int64_t founder_id, uint32_t grants, bool temp,
                                           SpeakerTest speaks) {
    std::unique_lock lock(mutex_);
    const auto it = conferences_.find(id);
    if (it == conferences_.end()) return;
    Conference& conf = it->second;
    const bool wasSymmetric = static_cast<int32_t>(conf.type) == kSymmetric;
    const bool symmetric = static_cast<int32_t>(type) == kSymmetric;
    // Speaker rights are worked out again only when the type crosses between kSymmetric and the
    // rest; a change among the other types leaves client grants alone.
    if (wasSymmetric != symmetric) {
        for (Client& e : conf.clients) {
            const auto m = FindUser(conf.members, e.id);
            // A user who is not a member, or only a temporary one, counts as having no stored
            // grants.
            const uint32_t stored = m == conf.members.end() || m->temp ? 0 : m->grants;
            // speaks is given the new type, as conf.type still holds the old one. It runs under
            // the exclusive lock, so it must not call back into this container.
            const uint32_t bit = speaks(type, stored, e.derived) ? MemberGrant::speaker : 0;
            // Clears the speaker bit and puts in the new one; the client's other grant bits stay
            // as they were.
            e.grants = (e.grants & ~MemberGrant::speaker) | bit;
        }
    }
    conf.name = name;
    conf.descr = descr;
    conf.type = type;
    conf.founder_id = founder_id;
    conf.grants = grants;
    conf.temp = temp;
    if (conf.tag == tag) return;
    // Renamed: only the tag index moves (a record that held the new tag ends); the sessions'
    // index names the conference by id and stays as it is.
    if (const auto t = tagIds_.find(conf.tag); t != tagIds_.end() && t->second == id) {
        tagIds_.erase(t);
    }
    // The tags differ here, so the holder dropped is another record: renaming 1 from "a" to "b"
    // while 2 has "b" ends 2. conf is still used after that erase, so Map must keep references to
    // other elements valid.
    DropTagHolder(tag);
    conf.tag = tag;
    tagIds_.insert_or_assign(conf.tag, id);
}

// Returns the clients that were connected, or an empty list for an unknown conference, in which
// case Tell is not called.
std::vector<ConferenceContainer::Client> ConferenceContainer::DeleteConference(
    const ConferenceKey& conference, const Told& told) {
    std::vector<Client> former;
    std::unique_lock lock(mutex_);
    if (const auto it = FindIt(conference); it != conferences_.end()) {
        // Has to precede the move, because the sessions are found through the client list.
        DisconnectAll(it->second);
        former = std::move(it->second.clients);
        // A moved-from vector is not promised to be empty. Clearing it ensures that the
        // DisconnectAll inside Erase finds no clients to take out a second time.
        it->second.clients.clear();
        Erase(it);
        // Runs after the record is gone but with mutex_ still held, so told must not call methods
        // here that lock.
        Tell(former, told);
    }
    return former;
}

// The tests and the erase share one exclusive lock, so no client can join in between. Tag and id
// must both match: if conference 5 has been renamed from "a" to "b", a call with "a" and 5 deletes
// nothing.
bool ConferenceContainer::DeleteEmptyTemporaryConference(std::string_view tag, int64_t id) {
    std::unique_lock lock(mutex_);
    const auto it = conferences_.find(id);
    if (it == conferences_.end() || it->second.tag != tag || !it->second.temp ||
        !it->second.clients.empty()) {
        return false;
    }
    Erase(it);
    return true;
}

std::vector<ConferenceContainer::Conference> ConferenceContainer::GetActiveConferences() const {
    std::vector<int64_t> ids;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, conf] : conferences_) {
            if (!conf.clients.empty()) ids.push_back(id);
        }
    }
    // One conference per hold of the lock: a join or leave waits for one copy, not for all.
    std::vector<Conference> out;
    out.reserve(ids.size());
    for (const int64_t id : ids) {
        std::shared_lock lock(mutex_);
        const Conference* conf = FindById(id);
        // The conference may have ended or emptied since its id was noted, so it is checked again.
        // The result can be shorter than ids, and it misses conferences that became active after
        // the first pass.
        if (conf == nullptr || conf->clients.empty()) continue;
        out.push_back(*conf);
    }
    return out;
}

// Counts connected clients, not members; an unknown conference also gives 0.
size_t ConferenceContainer::GetClientsCount(const ConferenceKey& conference) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    return conf == nullptr ? 0 : conf->clients.size();
}

std::string ConferenceContainer::GetConferenceTag(int64_t id) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = FindById(id);
    return conf == nullptr ? std::string() : conf->tag;
}

std::string ConferenceContainer::GetConferenceName(int64_t id) const {
    return ReadField(id, &Conference::name, std::string());
}

int64_t ConferenceContainer::GetConferenceFounder(int64_t id) const {
    return ReadField(id, &Conference::founder_id, -1);
}

// The id comes from the stored record, so even a key made from an id gives -1 when no such
// conference exists.
int64_t ConferenceContainer::GetConferenceId(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::id, -1);
}

std::string ConferenceContainer::GetConferenceName(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::name, std::string());
}

// False means either a permanent conference or an unknown one.
bool ConferenceContainer::GetConferenceTemp(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::temp, false);
}

uint32_t ConferenceContainer::GetConferenceGrants(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::grants, 0);
}

uint32_t ConferenceContainer::GetConferenceLayout(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::layout, 0);
}

int64_t ConferenceContainer::GetConferenceFounder(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::founder_id, -1);
}

Proto::ConferenceType ConferenceContainer::GetConfType(const ConferenceKey& conference) const {
    return ReadField(conference, &Conference::type, Proto::ConferenceType::Undefined);
}

void ConferenceContainer::SetConferenceLayout(const ConferenceKey& conference, uint32_t layout) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = Find(conference)) conf->layout = layout;
}

// ---- member list -------------------------------------------------------------------------

namespace {

// A user already in the list is left as is, so adding again does not change the grants, the order
// or the temp mark; SetMember does that. This keeps each user in the list at most once.
void AppendMember(ConferenceContainer::Conference& conf, int64_t user_id, uint32_t grants,
                  uint32_t order, bool temp) {
    if (FindUser(conf.members, user_id) != conf.members.end()) return;
    ConferenceContainer::Client member;
    member.id = user_id;
    member.grants = grants;
    member.order = order;
    member.temp = temp;
    conf.members.push_back(std::move(member));
}

void RemoveFirstMember(ConferenceContainer::Conference& conf, int64_t user_id) {
    if (const auto it = FindUser(conf.members, user_id); it != conf.members.end()) {
        conf.members.erase(it);
    }
}

}  // namespace

void ConferenceContainer::AddMember(int64_t id, int64_t user_id, uint32_t grants, uint32_t order,
                                    bool temp) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = FindById(id)) AppendMember(*conf, user_id, grants, order, temp);
}

void ConferenceContainer::AddMember(const ConferenceKey& conference, int64_t user_id,
                                    uint32_t grants, uint32_t order, bool temp) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = Find(conference)) AppendMember(*conf, user_id, grants, order, temp);
}

void ConferenceContainer::DeleteMember(int64_t id, int64_t user_id) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = FindById(id)) RemoveFirstMember(*conf, user_id);
}

// Takes the user out of the member list of every conference in one hold of the lock. Client lists
// are not touched, so open connections stay.
void ConferenceContainer::DeleteMember(int64_t user_id) {
    std::unique_lock lock(mutex_);
    for (auto& [id, conf] : conferences_) RemoveFirstMember(conf, user_id);
}

void ConferenceContainer::DeleteAllMembers(int64_t id) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = FindById(id)) conf->members.clear();
}

// Replaces the member by removing and appending, since AppendMember would skip a user it finds. A
// temporary member 7 set with grants 3 and order 2 ends up last in the list with those values and
// temp false. One lock covers both steps, so readers do not see the user missing.
void ConferenceContainer::SetMember(int64_t id, int64_t user_id, uint32_t grants,
                                    uint32_t order) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = FindById(id)) {
        RemoveFirstMember(*conf, user_id);
        AppendMember(*conf, user_id, grants, order, false);
    }
}

std::vector<ConferenceContainer::Client> ConferenceContainer::GetMembers(
    const ConferenceKey& conference) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    return conf == nullptr ? std::vector<Client>() : conf->members;
}

// Temporary members count as well; being connected as a client does not matter.
bool ConferenceContainer::IsConferenceMember(const ConferenceKey& conference,
                                             int64_t user_id) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    return conf != nullptr && FindUser(conf->members, user_id) != conf->members.end();
}

// Returns tags, not ids, found by searching the member list of each conference under one shared
// lock.
std::vector<std::string> ConferenceContainer::GetMembersConferences(int64_t user_id) const {
    std::vector<std::string> out;
    std::shared_lock lock(mutex_);
    for (const auto& [id, conf] : conferences_) {
        if (FindUser(conf.members, user_id) != conf.members.end()) out.push_back(conf.tag);
    }
    return out;
}

}  // namespace Processor
