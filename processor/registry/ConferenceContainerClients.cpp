// Connected sessions of Processor::ConferenceContainer: admission, leaving, order, flags,
// grants, and snapshots of who is connected.
#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "processor/registry/ConferenceContainer.h"

namespace Processor {

namespace {

using Entry = ConferenceContainer::Client;
using Entries = std::vector<Entry>;

// Matches by raw pointer, so no reference count is touched. One session has at most one entry per
// conference (TryAddClient updates the one it finds, ReplaceClientSession refuses a second), so
// the first match is the only one. The pointer aims into the vector: it holds only under the lock
// and until the next insertion or erasure.
Entry* FindSession(Entries& clients, const IWSSession* session) {
    for (Entry& e : clients) {
        if (e.session.get() == session) return &e;
    }
    return nullptr;
}

const Entry* FindSession(const Entries& clients, const IWSSession* session) {
    for (const Entry& e : clients) {
        if (e.session.get() == session) return &e;
    }
    return nullptr;
}

// Gives end() for a user without an entry, so callers must test before dereferencing.
Entries::iterator FindFirstUser(Entries& seq, int64_t user_id) {
    return std::find_if(seq.begin(), seq.end(), [&](const Entry& e) { return e.id == user_id; });
}

bool IsSymmetric(const ConferenceContainer::Conference& conf) {
    return static_cast<int32_t>(conf.type) == ConferenceContainer::kSymmetric;
}

void SetBit(uint32_t& word, uint32_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); }

// Removes the user's first member entry when it is temporary.
void DropTempMember(ConferenceContainer::Conference& conf, int64_t user_id) {
    const auto it = FindFirstUser(conf.members, user_id);
    // A stored member's entry is left in place, so the membership outlives the connection.
    if (it != conf.members.end() && it->temp) conf.members.erase(it);
}

// Takes one session's entry out of the conference's clients; a temporary member stays one
// while another session of the same user is still in.
void EraseClient(ConferenceContainer::Conference& conf, Entries::iterator self) {
    const int64_t user = self->id;
    // The leaving entry is still in the list here, hence the session comparison that skips it. For
    // user 7 with sessions A and B, taking out A finds B and keeps the temporary membership;
    // taking out B later finds nobody and drops it.
    const bool otherSession =
        std::any_of(conf.clients.begin(), conf.clients.end(),
                    [&](const Entry& e) { return e.id == user && e.session != self->session; });
    // This erases from members, a different vector, so `self` is still valid for the erase from
    // clients below.
    if (!otherSession) DropTempMember(conf, user);
    // Later entries shift down and keep their joining order. `self` and pointers to entries behind
    // it are invalid from here on, which is why callers copy the entry first.
    conf.clients.erase(self);
}

// A stay's row id is kept once: a second keep would hide the first row from whoever closes it.
bool KeepOnce(int64_t& slot, int64_t id) {
    // A slot holding 0 or less counts as empty.
    if (slot > 0) return false;
    slot = id;
    return true;
}

}  // namespace

uint32_t GetClientConferenceOrder(const std::vector<ConferenceContainer::Client>& clients,
                                  uint32_t wanted) {
    // Only the wanted number matters here, not gaps below it. With orders 1, 2 and 5 in use,
    // wanting 3 gives 3, while wanting 2 gives 6. An empty list gives `wanted` as it is.
    const bool taken = std::any_of(clients.begin(), clients.end(),
                                   [&](const Entry& e) { return e.order == wanted; });
    if (!taken) return wanted;
    uint32_t highest = 0;
    for (const Entry& e : clients) highest = std::max(highest, e.order);
    if (highest != std::numeric_limits<uint32_t>::max()) return highest + 1;
    // highest + 1 would wrap onto 0, which may be taken: take the lowest free order instead,
    // so orders given by admission stay unique.
    std::vector<uint32_t> orders;
    orders.reserve(clients.size());
    for (const Entry& e : clients) orders.push_back(e.order);
    std::sort(orders.begin(), orders.end());
    uint32_t candidate = 0;
    // Walks the sorted orders and stops at the first gap. A repeated order is below the candidate
    // by then, so it neither stops the walk nor moves it. With 0, 1, 1, 3 and 4294967295 the
    // candidate goes to 1, then 2, stays at 2 for the second 1, and 3 ends the walk: the answer is
    // 2.
    for (const uint32_t o : orders) {
        if (o > candidate) break;
        if (o == candidate) ++candidate;
    }
    return candidate;
}

bool ConferenceContainer::TryAddClient(const ConferenceKey& conference, int64_t user_id,
                                       const Session& session, uint32_t grants, uint32_t order,
                                       bool has_camera, bool has_microphone, bool has_demonstration,
                                       uint32_t derived) {
    // Exclusive from the lookup to the last insertion: two joins at once could otherwise pick the
    // same free order or both add a member entry for one user.
    std::unique_lock lock(mutex_);
    const auto it = FindIt(conference);
    if (it == conferences_.end()) return false;
    Conference* conf = &it->second;
    uint32_t g = grants;
    if (IsSymmetric(*conf)) g |= MemberGrant::speaker;
    if (Entry* existing = FindSession(conf->clients, session.get())) {
        // A repeated join takes the new grants word but keeps the speaker and runtime bits the
        // entry had; any other old bit missing from the new word is lost. The user id, order and
        // rows are not touched, so the `user_id` and `order` arguments have no effect on this
        // path.
        existing->grants = g | (existing->grants & (MemberGrant::speaker | MemberGrant::kRuntime));
        existing->has_camera = has_camera;
        existing->has_microphone = has_microphone;
        existing->has_demonstration = has_demonstration;
        existing->derived = derived;
        return true;
    }
    Entry entry;
    entry.id = user_id;
    entry.session = session;
    entry.grants = g;
    // Worked out before the entry is inserted, so it is compared only with the others connected.
    // The order may therefore differ from the one asked for.
    entry.order = GetClientConferenceOrder(conf->clients, order);
    entry.has_camera = has_camera;
    entry.has_microphone = has_microphone;
    entry.has_demonstration = has_demonstration;
    entry.derived = derived;
    // Inserted as a copy, because the same object may be moved into the member list below.
    conf->clients.push_back(entry);
    // The session index must change in the same hold as `clients`; otherwise the lookups by
    // session would disagree with the conference.
    Connected(session.get(), conf->id);
    if (FindFirstUser(conf->members, user_id) == conf->members.end()) {
        // Set after the connected copy was made, so only the member entry carries the mark.
        // DropTempMember relies on it to tell this entry from a stored membership.
        entry.temp = true;
        conf->members.push_back(std::move(entry));
    }
    return true;
}

void ConferenceContainer::AddClient(const ConferenceKey& conference, int64_t user_id,
                                    const Session& session, uint32_t grants, uint32_t order,
                                    bool has_camera, bool has_microphone, bool has_demonstration) {
    // The result is dropped, so an unregistered conference is passed over silently. `derived`
    // takes its default of 0, which also replaces the derived bits of an entry the session already
    // has.
    TryAddClient(conference, user_id, session, grants, order, has_camera, has_microphone,
                 has_demonstration);
}

ConferenceContainer::Client ConferenceContainer::DeleteClient(const ConferenceKey& conference,
                                                              const Session& session) {
    Entry gone;
    std::unique_lock lock(mutex_);
    const auto it = FindIt(conference);
    if (it == conferences_.end()) return gone;
    Conference& conf = it->second;
    // Searches for an iterator rather than using FindSession, since EraseClient needs one for the
    // vector's erase.
    const auto self = std::find_if(conf.clients.begin(), conf.clients.end(),
                                   [&](const Entry& e) { return e.session == session; });
    if (self != conf.clients.end()) {
        // Copied first, because EraseClient invalidates `self`. This copy is the caller's way to
        // the rows that have to be closed.
        gone = *self;
        EraseClient(conf, self);
        Disconnected(session.get(), conf.id);
    }
    // Runs even when the session was not found, so a temporary conference with nobody connected is
    // removed by this call too. It comes last, as `conf` refers into the record that Erase
    // destroys.
    if (conf.temp && conf.clients.empty()) Erase(it);
    return gone;
}

bool ConferenceContainer::LeaveClient(const ConferenceKey& conference, const Session& session,
                                      const ShutsDown& shuts_down, Entry& left, Entries& remaining,
                                      bool& shutdown, const Told& told_leaver,
                                      const Told& told_put_out) {
    // The outputs are reset before any early return, so a false answer never leaves values from an
    // earlier call in them.
    left = Entry();
    remaining.clear();
    shutdown = false;
    std::unique_lock lock(mutex_);
    const auto it = FindIt(conference);
    if (it == conferences_.end()) return false;
    Conference& conf = it->second;
    const auto self = std::find_if(conf.clients.begin(), conf.clients.end(),
                                   [&](const Entry& e) { return e.session == session; });
    if (self == conf.clients.end()) return false;
    left = *self;
    EraseClient(conf, self);
    Disconnected(session.get(), conf.id);
    // Taken after the leaver is out and before anything else changes, so the decision, the list
    // answered and the sessions told all describe the same set of entries.
    remaining = conf.clients;
    // The callback sees the leaver's entry only through `left`; her temporary membership may
    // already be gone from `conf`. The lock is held exclusively and is not recursive, so a call
    // back into this container from here would deadlock.
    shutdown = shuts_down(conf, left);
    // The leaver gets her frames whether or not a shutdown follows, and before those put out get
    // theirs. Each write is given its own copy of the frame, so the caller's list stays whole.
    for (const std::string& frame : told_leaver) session->write(std::string(frame));
    if (shutdown) {
        // Must run while `clients` still lists the sessions, since their index entries are found
        // through it.
        DisconnectAll(conf);
        conf.clients.clear();
        // Nobody is connected any more, so EraseClient's check for another session is not needed.
        // A user who had two sessions comes up twice; the second call finds no temporary entry and
        // does nothing.
        for (const Entry& e : remaining) DropTempMember(conf, e.id);
        Tell(remaining, told_put_out);
    }
    // Covers both ways to become empty: the last participant leaving and a shutdown. `conf` must
    // not be used after it.
    if (conf.temp && conf.clients.empty()) Erase(it);
    return true;
}

std::vector<ConferenceContainer::Client> ConferenceContainer::DeleteClients(
    const ConferenceKey& conference, const Told& told) {
    std::unique_lock lock(mutex_);
    const auto it = FindIt(conference);
    if (it == conferences_.end()) return {};
    Conference& conf = it->second;
    DisconnectAll(conf);
    Entries former = std::move(conf.clients);
    // A moved-from vector is valid but its content is unspecified, so the clear makes sure the
    // list is empty.
    conf.clients.clear();
    for (const Entry& e : former) DropTempMember(conf, e.id);
    // No test for emptiness is needed, as the list was just cleared. A temporary conference ends
    // here even when nobody was connected to it.
    if (conf.temp) Erase(it);
    // Works on the moved-out entries, so it can follow the erasure of the record. It stays inside
    // the hold, so frames for a join made after this step queue behind these.
    Tell(former, told);
    return former;
}

void ConferenceContainer::Tell(const Entries& entries, const Told& told) {
    for (const Entry& e : entries) {
        if (!e.session) continue;
        for (const std::string& frame : told) e.session->write(std::string(frame));
    }
}

bool ConferenceContainer::ReplaceClientSession(const Session& old_session,
                                               const Session& new_session) {
    std::unique_lock lock(mutex_);
    const auto ids = sessionConferences_.find(old_session.get());
    if (ids == sessionConferences_.end()) return false;
    // front() needs a non-empty list, so a session that is in no conference must have no index
    // entry rather than an empty one. The id is copied because the index changes below.
    const int64_t id = ids->second.front();
    Conference* conf = FindById(id);
    Entry* entry = conf == nullptr ? nullptr : FindSession(conf->clients, old_session.get());
    if (entry == nullptr) return false;  // unreachable while the index is kept
    // Two entries for one session would break the lookups, which stop at the first match. Passing
    // the same session as old and new also ends here with false.
    if (FindSession(conf->clients, new_session.get()) != nullptr) return false;
    // Only the session reference changes, so the entry keeps its place in joining order, its
    // display order, grants, flags and rows.
    entry->session = new_session;
    // Only this one conference moves. If the old session was in 4 and then 9, the new one takes
    // over 4, and the old one stays in 9, which becomes its first.
    Disconnected(old_session.get(), id);
    Connected(new_session.get(), id);
    return true;
}

void ConferenceContainer::MoveClientToTop(const ConferenceKey& conference, const Session& session) {
    std::unique_lock lock(mutex_);
    Conference* conf = Find(conference);
    if (conf == nullptr) return;
    Entry* self = FindSession(conf->clients, session.get());
    if (self == nullptr) return;
    constexpr uint32_t kBound = 100000000;
    Entry* lowest = nullptr;
    uint32_t smallest = kBound;
    // Orders of 100000000 and above are not considered, so when every entry is that high nothing
    // moves. The strict comparison gives a tie to the one who joined first.
    for (Entry& e : conf->clients) {
        if (e.order < smallest) {
            smallest = e.order;
            lowest = &e;
        }
    }
    if (lowest == nullptr || lowest == self) return;
    // A swap, not a shift: with A at 1, B at 2 and C at 5, moving C gives C 1, B 2 and A 5.
    // `smallest` still holds the order overwritten here. The member list and the joining order
    // stay as they were.
    lowest->order = self->order;
    self->order = smallest;
}

std::vector<ConferenceContainer::Client> ConferenceContainer::GetClients(
    const ConferenceKey& conference) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    // The copy is complete before the lock is released, so the caller's list is unaffected by
    // later joins and leaves.
    return conf == nullptr ? Entries() : conf->clients;
}

StayRows ConferenceContainer::GetStayRows(const ConferenceKey& conference,
                                          const Session& session) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    const Entry* e = conf == nullptr ? nullptr : FindSession(conf->clients, session.get());
    return e == nullptr ? StayRows() : e->rows;
}

bool ConferenceContainer::KeepCallStats(const ConferenceKey& conference, const Session& session,
                                        int64_t stat_id) {
    std::unique_lock lock(mutex_);
    Conference* conf = Find(conference);
    Entry* e = conf == nullptr ? nullptr : FindSession(conf->clients, session.get());
    return e != nullptr && KeepOnce(e->rows.stat_id, stat_id);
}

bool ConferenceContainer::KeepAttendance(const ConferenceKey& conference, const Session& session,
                                         int64_t attendance_id) {
    std::unique_lock lock(mutex_);
    Conference* conf = Find(conference);
    Entry* e = conf == nullptr ? nullptr : FindSession(conf->clients, session.get());
    return e != nullptr && KeepOnce(e->rows.attendance_id, attendance_id);
}

std::string ConferenceContainer::GetConnectedClientConferenceTag(const Session& session) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = FirstOf(session.get());
    return conf == nullptr ? std::string() : conf->tag;
}

std::vector<std::string> ConferenceContainer::GetConnectedClientConferenceTags(
    const Session& session) const {
    std::vector<std::string> tags;
    std::shared_lock lock(mutex_);
    const auto it = sessionConferences_.find(session.get());
    if (it == sessionConferences_.end()) return tags;
    tags.reserve(it->second.size());
    for (const int64_t id : it->second) {
        // An id without a record is skipped, so no empty tag gets into the answer.
        if (const Conference* conf = FindById(id)) tags.push_back(conf->tag);
    }
    return tags;
}

int64_t ConferenceContainer::GetConnectedClientConferenceId(const Session& session) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = FirstOf(session.get());
    return conf == nullptr ? -1 : conf->id;
}

std::vector<int64_t> ConferenceContainer::GetConnectedClientConferenceIds(
    const Session& session) const {
    std::shared_lock lock(mutex_);
    const auto it = sessionConferences_.find(session.get());
    return it == sessionConferences_.end() ? std::vector<int64_t>() : it->second;
}

bool ConferenceContainer::IsClientConnected(const ConferenceKey& conference,
                                            const Session& session) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    return conf != nullptr && FindSession(conf->clients, session.get()) != nullptr;
}

// ---- flags of one connected entry ------------------------------------------------------

// Runs `f(conference, entry)` on the session's entry under the exclusive lock.
#define MV_WITH_ENTRY(f)                 \
    std::unique_lock lock(mutex_);       \
    Conference* conf = Find(conference); \
    if (conf == nullptr) return;         \
    if (Entry* e = FindSession(conf->clients, session.get())) f(*conf, *e)

// Reads `expr` of the session's entry `e` under the shared lock, or returns `absent`.
#define MV_READ_ENTRY(expr, absent)                                                         \
    std::shared_lock lock(mutex_);                                                          \
    const Conference* conf = Find(conference);                                              \
    const Entry* e = conf == nullptr ? nullptr : FindSession(conf->clients, session.get()); \
    return e == nullptr ? (absent) : (expr)

void ConferenceContainer::SetClientSpeaker(const ConferenceKey& conference, const Session& session,
                                           bool on) {
    // The macro expands to plain statements that use the parameter names `conference` and
    // `session`, and its lock lives until the function ends. It therefore has to be the last thing
    // in a void function.
    MV_WITH_ENTRY([on](Conference& c, Entry& x) {
        // In a symmetric conference, switching off leaves the speaker bit set but still removes it
        // from `derived`, so the stay no longer carries it as a bit of its own.
        SetBit(x.grants, MemberGrant::speaker, on || IsSymmetric(c));
        // One who stops speaking is not made to speak again by a later change of grants.
        if (!on) x.derived &= ~MemberGrant::speaker;
    });
}

bool ConferenceContainer::IsClientSpeaker(const ConferenceKey& conference,
                                          const Session& session) const {
    MV_READ_ENTRY((e->grants & MemberGrant::speaker) != 0, false);
}

bool ConferenceContainer::IsClientPresenter(const ConferenceKey& conference,
                                            const Session& session) const {
    MV_READ_ENTRY((e->grants & MemberGrant::presenter) != 0, false);
}

uint32_t ConferenceContainer::GetClientGrants(const ConferenceKey& conference,
                                              const Session& session) const {
    MV_READ_ENTRY(e->grants, 0u);
}

std::pair<uint32_t, uint32_t> ConferenceContainer::GetMemberValues(const ConferenceKey& conference,
                                                                   const Session& session) const {
    using Pair = std::pair<uint32_t, uint32_t>;
    // The alias keeps the comma of the template arguments out of the macro call, where it would
    // split one argument into two. Both values come from one hold, so they belong together.
    MV_READ_ENTRY(Pair(e->grants, e->order), Pair(0, 0));
}

void ConferenceContainer::SetClientHasCamera(const ConferenceKey& conference,
                                             const Session& session, bool on) {
    // Device flags belong to one session: the same user's other connected entries keep theirs.
    MV_WITH_ENTRY([on](Conference&, Entry& x) { x.has_camera = on; });
}

bool ConferenceContainer::IsClientHasCamera(const ConferenceKey& conference,
                                            const Session& session) const {
    MV_READ_ENTRY(e->has_camera, false);
}

void ConferenceContainer::SetClientHasMicrophone(const ConferenceKey& conference,
                                                 const Session& session, bool on) {
    MV_WITH_ENTRY([on](Conference&, Entry& x) { x.has_microphone = on; });
}

bool ConferenceContainer::IsClientHasMicrophone(const ConferenceKey& conference,
                                                const Session& session) const {
    MV_READ_ENTRY(e->has_microphone, false);
}

void ConferenceContainer::SetClientHasDemonstration(const ConferenceKey& conference,
                                                    const Session& session, bool on) {
    MV_WITH_ENTRY([on](Conference&, Entry& x) { x.has_demonstration = on; });
}

#undef MV_WITH_ENTRY
#undef MV_READ_ENTRY

// ---- runtime bits of a user's connected entries -------------------------------------------

void ConferenceContainer::SetUserRuntimeBits(const ConferenceKey& conference,
                                             const Session& session, uint32_t clear, uint32_t set) {
    std::unique_lock lock(mutex_);
    Conference* conf = Find(conference);
    if (conf == nullptr) return;
    const Entry* self = FindSession(conf->clients, session.get());
    if (self == nullptr) return;
    // The session only identifies the user; the change then goes to each of her connected entries.
    // The member list is left alone, as runtime bits are not kept there.
    const int64_t user = self->id;
    for (Entry& e : conf->clients) {
        // Clearing comes before setting, so a bit named in both masks ends up set.
        if (e.id == user) e.grants = (e.grants & ~clear) | set;
    }
}

void ConferenceContainer::SetClientRaisedHand(const ConferenceKey& conference,
                                              const Session& session, bool on) {
    SetUserRuntimeBits(conference, session, MemberGrant::raised_hand,
                       on ? MemberGrant::raised_hand : 0);
}

void ConferenceContainer::SetClientReactionStatus(const ConferenceKey& conference,
                                                  const Session& session, uint8_t status) {
    // Clears the whole reaction group first, so a new reaction replaces the previous one instead
    // of adding to it.
    SetUserRuntimeBits(conference, session, MemberGrant::kReactions,
                       MemberGrant::ReactionBit(status));
}

void ConferenceContainer::SetClientMusicMode(const ConferenceKey& conference,
                                             const Session& session, bool on) {
    SetUserRuntimeBits(conference, session, MemberGrant::music_mode,
                       on ? MemberGrant::music_mode : 0);
}

bool ConferenceContainer::IsAnyPresenterConnected(const ConferenceKey& conference) const {
    std::shared_lock lock(mutex_);
    const Conference* conf = Find(conference);
    // Looks at connected entries only: a member who holds the presenter bit but is not connected
    // does not count.
    return conf != nullptr &&
           std::any_of(conf->clients.begin(), conf->clients.end(),
                       [](const Entry& e) { return (e.grants & MemberGrant::presenter) != 0; });
}

// ---- grants of a user in both lists -----------------------------------------------------

void ConferenceContainer::SetMemberBit(int64_t id, int64_t user_id, uint32_t bit, bool on) {
    std::unique_lock lock(mutex_);
    Conference* conf = FindById(id);
    if (conf == nullptr) return;
    // Both lists change in one hold. The member word counts as well as the connected ones, because
    // a later reading of the member list should agree with what connected sessions have. A user in
    // only one of the lists is changed just there.
    if (const auto m = FindFirstUser(conf->members, user_id); m != conf->members.end()) {
        SetBit(m->grants, bit, on);
    }
    for (Entry& e : conf->clients) {
        if (e.id == user_id) SetBit(e.grants, bit, on);
    }
}

void ConferenceContainer::SetClientPresenter(int64_t id, int64_t user_id, bool on) {
    SetMemberBit(id, user_id, MemberGrant::presenter, on);
}

void ConferenceContainer::SetClientModerator(int64_t id, int64_t user_id, bool on) {
    SetMemberBit(id, user_id, MemberGrant::moderator, on);
}

void ConferenceContainer::SetClientReadOnly(int64_t id, int64_t user_id, bool on) {
    SetMemberBit(id, user_id, MemberGrant::readonly, on);
}

namespace {

// A connected entry's word for a stored word `g` (runtime bits cleared): it keeps its runtime
// bits and its stay's derived bits, and speaks in a symmetric conference.
uint32_t ConnectedWord(const Entry& e, uint32_t g, bool symmetric) {
    // Of the entry's old word only the runtime bits survive; any other old bit goes unless the new
    // word, the symmetric rule or `derived` supplies it. Since derived bits are added last, a new
    // word without them cannot take them away.
    return g | (e.grants & MemberGrant::kRuntime) | (symmetric ? MemberGrant::speaker : 0) |
           e.derived;
}

// The user's first member entry and all its connected entries take the new grants word.
// The caller holds the lock.
void GrantUser(ConferenceContainer::Conference& conf, int64_t user_id, uint32_t grants) {
    // Runtime bits in the caller's word are dropped, so a grant can neither store them with the
    // member nor switch them on for a connected entry.
    const uint32_t g = grants & ~MemberGrant::kRuntime;
    if (const auto m = FindFirstUser(conf.members, user_id); m != conf.members.end()) {
        m->grants = g;
    }
    for (Entry& e : conf.clients) {
        if (e.id == user_id) e.grants = ConnectedWord(e, g, IsSymmetric(conf));
    }
}

}  // namespace

void ConferenceContainer::SetClientGrants(int64_t id, int64_t user_id, uint32_t grants) {
    std::unique_lock lock(mutex_);
    if (Conference* conf = FindById(id)) GrantUser(*conf, user_id, grants);
}

void ConferenceContainer::SetClientGrants(int64_t id, const std::vector<int64_t>& user_ids,
                                          uint32_t grants) {
    std::unique_lock lock(mutex_);
    Conference* conf = FindById(id);
    if (conf == nullptr) return;
    // A user listed twice does no harm: applying the same word again gives the same result.
    for (const int64_t user_id : user_ids) GrantUser(*conf, user_id, grants);
}

void ConferenceContainer::SetMembers(int64_t id, const std::vector<Client>& members,
                                     bool grant_connected) {
    // Built before the lock is taken: the hold is the swap and the connected entries' words.
    Entries list;
    list.reserve(members.size());
    std::unordered_map<int64_t, uint32_t> words;  // user -> stored word
    for (const Entry& m : members) {
        // The mask applies only when connected entries are to take the words too; otherwise the
        // given word is stored unchanged.
        const uint32_t g = grant_connected ? m.grants & ~MemberGrant::kRuntime : m.grants;
        // emplace fails for a user already seen, so the first listing wins, both in the new list
        // and in the words given to connected entries.
        if (!words.emplace(m.id, g).second) continue;
        // A fresh entry takes over just the user, grants and order, so a session, a temporary mark
        // or rows in the input do not reach the member list.
        Entry member;
        member.id = m.id;
        member.grants = g;
        member.order = m.order;
        list.push_back(std::move(member));
    }
    std::unique_lock lock(mutex_);
    Conference* conf = FindById(id);
    if (conf == nullptr) return;
    // The old entries go into `list`, which was declared before the lock and so is destroyed after
    // it is released: freeing them, with any session references they hold, does not lengthen the
    // hold. Temporary entries go as well, even for users still connected.
    conf->members.swap(list);
    if (!grant_connected) return;
    for (Entry& e : conf->clients) {
        // Connected users who are not in the new list keep the word they have and stay connected.
        if (const auto w = words.find(e.id); w != words.end()) {
            e.grants = ConnectedWord(e, w->second, IsSymmetric(*conf));
        }
    }
}

// ---- snapshots ------------------------------------------------------------------------------

namespace {

// The pointer leads into the container's map, so the caller must hold the lock until the copy is
// made. Null gives the default answer: id -1 and no entries.
ConferenceContainer::Presence PresenceOf(const ConferenceContainer::Conference* conf) {
    ConferenceContainer::Presence p;
    if (conf == nullptr) return p;
    p.id = conf->id;
    p.type = conf->type;
    p.clients = conf->clients;
    return p;
}

}  // namespace

ConferenceContainer::Presence ConferenceContainer::GetPresence(
    const ConferenceKey& conference) const {
    std::shared_lock lock(mutex_);
    return PresenceOf(Find(conference));
}

ConferenceContainer::Presence ConferenceContainer::GetPresenceOf(const Session& session) const {
    std::shared_lock lock(mutex_);
    return PresenceOf(FirstOf(session.get()));
}

ConferenceContainer::Pair ConferenceContainer::GetPairOf(const Session& sender,
                                                         const Session& viewer) const {
    Pair p;
    std::shared_lock lock(mutex_);
    // The viewer's first conference decides, not any one they share. If the viewer joined 4 and
    // then 9, a sender connected only to 9 is not found.
    const Conference* conf = FirstOf(viewer.get());
    if (conf == nullptr) return p;
    const Entry* to = FindSession(conf->clients, viewer.get());
    const Entry* from = FindSession(conf->clients, sender.get());
    if (to == nullptr || from == nullptr) return p;
    p.found = true;
    p.type = conf->type;
    // Whole copies, so they can be used after the lock is gone. When both arguments are the same
    // session, sender and viewer are copies of one entry.
    p.sender = *from;
    p.viewer = *to;
    return p;
}

}  // namespace Processor
