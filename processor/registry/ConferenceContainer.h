#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/ConferenceKey.h"
#include "processor/IWSSession.h"
#include "processor/registry/MemberGrant.h"
#include "processor/registry/StayRows.h"
#include "proto/Conference.h"

namespace Processor {

// Every conference the server knows (stored ones and temporary ones), held by its id, with the
// tag it goes by now as an index (ConferenceKey says which a call means): its attributes, the
// sessions connected to it now (with order, grants and media flags) and its member list. A
// rename moves only the tag index; calls by id, and what is kept per session, keep meaning the
// conference. A tag names one conference at a time: a record that takes a held tag (stored
// under it, or renamed to it) ends the one that held it.
//
// Thread-safe: one reader/writer lock, held for each whole operation (GetActiveConferences
// excepted, see there); results are copies (the copied entries share their session
// references). Absent tags, ids, users and sessions give the documented defaults and change
// nothing. Logs nothing, touches no database; the only frames it writes are those a removal is
// given for the sessions it takes out (Told).
//
// Which conferences a session is connected to is indexed by id (it is asked on every device
// and conference command); "the first conference" holding a session is the one it joined
// first. Within one conference, entries are found by a linear search: conferences are small.
class ConferenceContainer {
public:
    using Session = std::shared_ptr<IWSSession>;

    // An entry of a conference's connected sessions or of its member list.
    struct Client {
        int64_t id = 0;       // user id
        Session session;      // empty in member entries made by AddMember
        uint32_t grants = 0;  // MemberGrant bits
        uint32_t order = 0;   // display position, lower first
        bool has_camera = false;
        bool has_microphone = false;
        bool has_demonstration = false;
        bool temp = false;  // member entry made by a non-member joining; ends with its last session
        // Bits the join gave a connected entry beyond the member's stored word (the founder's
        // presenter and speaker, the consolidator transport): they hold for the stay, through
        // SetClientGrants and a change of the conference's type.
        uint32_t derived = 0;
        // A connected entry's open statistics rows, kept by its join (KeepCallStats,
        // KeepAttendance). They leave the conference with the entry: a step that takes entries
        // out answers them with their rows, for the caller to close.
        StayRows rows{};
    };

    struct Conference {
        int64_t id = 0;
        int64_t founder_id = 0;
        std::string name;
        std::string descr;
        Proto::ConferenceType type = Proto::ConferenceType::Undefined;
        uint32_t grants = 0;          // ConferenceGrant bits, uninterpreted here
        bool temp = false;            // removed when its last participant leaves
        std::vector<Client> clients;  // connected sessions, in joining order
        std::vector<Client> members;  // at most one entry per user, in insertion order
        uint32_t layout = 0;
        std::string tag;  // the tag it goes by now
        std::string founder_name;
        int64_t next_start = 2000000000;  // seconds since the epoch; 2000000000: none
    };

    // Frames a removal queues to the sessions it takes out, inside the step that takes them
    // out and in this order: whatever a session is answered after the step (a join, of this
    // conference or another) reaches it after them. IWSSession::write only queues and calls
    // nothing back, so it is safe under the lock.
    using Told = std::vector<std::string>;

    static constexpr int32_t kSymmetric = 1;  // every participant is a speaker

    ConferenceContainer() = default;
    ConferenceContainer(const ConferenceContainer&) = delete;
    ConferenceContainer& operator=(const ConferenceContainer&) = delete;

    // --- conference records ----------------------------------------------------------------

    // Stores a fresh record with this id and tag; a record that held either ends (it is replaced,
    // its sessions disconnected).
    void AddConference(std::string_view tag, int64_t id, std::string_view name,
                       std::string_view descr, Proto::ConferenceType type, int64_t founder_id,
                       uint32_t grants, bool temp);
    // Who speaks (SpeakerRule::Speaks, which the conference area passes): asked of a connected
    // entry with its conference's type, its user's stored member word (0 for none or a
    // temporary one) and the entry's derived bits. Runs under the lock; calls nothing.
    using SpeakerTest = bool (*)(Proto::ConferenceType type, uint32_t stored, uint32_t derived);
    // Changes the record with this id. A new tag moves only the tag index: the conference keeps
    // its lists and its sessions, and a record that held the new tag ends. A change into
    // or out of the symmetric type gives every connected entry the speaker bit that `speaks`
    // answers for the new type, in the same step.
    void UpdateConference(int64_t id, std::string_view tag, std::string_view name,
                          std::string_view descr, Proto::ConferenceType type, int64_t founder_id,
                          uint32_t grants, bool temp, SpeakerTest speaks);
    // Removes the record; answers the entries that were still connected, rows included, each
    // told `told` in the step.
    std::vector<Client> DeleteConference(const ConferenceKey& conference, const Told& told = {});
    // Removes the temporary conference under the tag when it still has this id and nobody is
    // connected to it, in one step; false (nothing changed) otherwise.
    bool DeleteEmptyTemporaryConference(std::string_view tag, int64_t id);
    // Copies of the conferences that have at least one connected session. Each copy is one
    // whole state of its conference, but the conferences are copied one after another, each
    // under its own hold of the lock, so that joins and leaves never wait for the whole table:
    // a conference that empties (or is first joined) meanwhile may be left out.
    std::vector<Conference> GetActiveConferences() const;
    // The number of connected sessions; 0 for an absent conference.
    size_t GetClientsCount(const ConferenceKey& conference) const;

    std::string GetConferenceTag(int64_t id) const;
    std::string GetConferenceName(int64_t id) const;
    int64_t GetConferenceFounder(int64_t id) const;       // -1
    int64_t GetConferenceId(const ConferenceKey& conference) const;  // -1
    std::string GetConferenceName(const ConferenceKey& conference) const;
    bool GetConferenceTemp(const ConferenceKey& conference) const;
    uint32_t GetConferenceGrants(const ConferenceKey& conference) const;
    uint32_t GetConferenceLayout(const ConferenceKey& conference) const;
    int64_t GetConferenceFounder(const ConferenceKey& conference) const;  // -1
    Proto::ConferenceType GetConfType(const ConferenceKey& conference) const;
    void SetConferenceLayout(const ConferenceKey& conference, uint32_t layout);

    // --- member list -------------------------------------------------------------------------

    // Appends a member entry unless the user has one already.
    void AddMember(int64_t id, int64_t user_id, uint32_t grants, uint32_t order, bool temp);
    void AddMember(const ConferenceKey& conference, int64_t user_id, uint32_t grants,
                   uint32_t order, bool temp);
    void DeleteMember(int64_t id, int64_t user_id);
    void DeleteMember(int64_t user_id);  // from every conference
    void DeleteAllMembers(int64_t id);
    // Replaces the member list of the conference with this id in one step, so that a join meets
    // the list as it was before or as it is after, never part of it: the entries given (user,
    // grants and order; none temporary), in that order, one per user (a user listed twice keeps
    // the first). With grant_connected, each listed user's connected entries take the listed
    // word in the same step, as SetClientGrants gives it.
    void SetMembers(int64_t id, const std::vector<Client>& members, bool grant_connected = false);
    // Puts the user's member entry in place of the one she has (a temporary one a join made
    // included), or adds it, in one step.
    void SetMember(int64_t id, int64_t user_id, uint32_t grants, uint32_t order);
    std::vector<Client> GetMembers(const ConferenceKey& conference) const;
    bool IsConferenceMember(const ConferenceKey& conference, int64_t user_id) const;
    std::vector<std::string> GetMembersConferences(int64_t user_id) const;

    // --- connected sessions --------------------------------------------------------------------

    // Connects the session (or updates its entry, keeping order, speaker and runtime bits and
    // its rows) and gives a non-member a temporary member entry. `derived`: the bits of grants
    // the join added to the stored word (Client::derived). False only when the tag is not
    // registered.
    bool TryAddClient(const ConferenceKey& conference, int64_t user_id, const Session& session,
                      uint32_t grants, uint32_t order, bool has_camera, bool has_microphone,
                      bool has_demonstration, uint32_t derived = 0);
    void AddClient(const ConferenceKey& conference, int64_t user_id, const Session& session,
                   uint32_t grants, uint32_t order, bool has_camera, bool has_microphone,
                   bool has_demonstration);
    // Disconnects the session; drops a temporary membership with the user's last session and
    // a temporary conference with its last participant. Answers the entry it took out, rows
    // included (an empty session when the session was not connected).
    Client DeleteClient(const ConferenceKey& conference, const Session& session);
    // Disconnects everybody and returns the former entries in joining order, rows included,
    // each told `told` in the step.
    std::vector<Client> DeleteClients(const ConferenceKey& conference, const Told& told = {});
    // A leave: disconnects the session as DeleteClient does (`left` receives its entry), then
    // asks shuts_down about the conference as it stands without her (its attributes as they
    // are then, its `clients` the entries still connected) and, when it holds, disconnects them
    // too, all in one step. So a shutdown puts out exactly the entries it was decided on, on
    // the conference's attributes of that moment, and a join after the step meets an open
    // conference (with nobody in it, after a shutdown). `remaining` receives those entries in
    // joining order. False, with nothing changed or decided, when the session was not
    // connected to the conference (another path has ended its stay and taken its rows).
    // shuts_down runs under the registry's lock: it decides from its arguments and calls
    // nothing. In the step, the session is told told_leaver, and each entry a shutdown takes
    // out told_put_out.
    using ShutsDown = std::function<bool(const Conference& conf, const Client& left)>;
    bool LeaveClient(const ConferenceKey& conference, const Session& session,
                     const ShutsDown& shuts_down, Client& left, std::vector<Client>& remaining,
                     bool& shutdown, const Told& told_leaver = {}, const Told& told_put_out = {});
    // Moves the entry of old_session in the first conference holding it, rows included, to
    // new_session.
    bool ReplaceClientSession(const Session& old_session, const Session& new_session);
    // Swaps the session's order with the lowest order of the conference.
    void MoveClientToTop(const ConferenceKey& conference, const Session& session);

    std::vector<Client> GetClients(const ConferenceKey& conference) const;
    // The rows the session's connected entry holds; none when it is not connected.
    StayRows GetStayRows(const ConferenceKey& conference, const Session& session) const;
    // Keep a row the join opened on the session's connected entry, unless the entry holds one
    // already or is gone (taken out meanwhile, by a leave, a shutdown or a logout): false then,
    // and the caller closes the row it opened, which no one else knows.
    bool KeepCallStats(const ConferenceKey& conference, const Session& session, int64_t stat_id);
    bool KeepAttendance(const ConferenceKey& conference, const Session& session,
                        int64_t attendance_id);
    std::string GetConnectedClientConferenceTag(const Session& session) const;
    std::vector<std::string> GetConnectedClientConferenceTags(const Session& session) const;
    // The same by identity: the id of the session's first conference (-1 when none), and of
    // each of its conferences.
    int64_t GetConnectedClientConferenceId(const Session& session) const;
    std::vector<int64_t> GetConnectedClientConferenceIds(const Session& session) const;
    bool IsClientConnected(const ConferenceKey& conference, const Session& session) const;

    // --- flags and grants --------------------------------------------------------------------

    void SetClientSpeaker(const ConferenceKey& conference, const Session& session, bool on);
    bool IsClientSpeaker(const ConferenceKey& conference, const Session& session) const;
    bool IsClientPresenter(const ConferenceKey& conference, const Session& session) const;
    uint32_t GetClientGrants(const ConferenceKey& conference, const Session& session) const;
    // (grants, order) of the session's connected entry; (0, 0) when absent.
    std::pair<uint32_t, uint32_t> GetMemberValues(const ConferenceKey& conference,
                                                  const Session& session) const;
    void SetClientHasCamera(const ConferenceKey& conference, const Session& session, bool on);
    bool IsClientHasCamera(const ConferenceKey& conference, const Session& session) const;
    void SetClientHasMicrophone(const ConferenceKey& conference, const Session& session, bool on);
    bool IsClientHasMicrophone(const ConferenceKey& conference, const Session& session) const;
    void SetClientHasDemonstration(const ConferenceKey& conference, const Session& session,
                                   bool on);
    // Runtime bits: change every connected entry of the session's user.
    void SetClientRaisedHand(const ConferenceKey& conference, const Session& session, bool on);
    void SetClientReactionStatus(const ConferenceKey& conference, const Session& session,
                                 uint8_t status);
    void SetClientMusicMode(const ConferenceKey& conference, const Session& session, bool on);
    bool IsAnyPresenterConnected(const ConferenceKey& conference) const;
    // Change the user's first member entry and all its connected entries.
    void SetClientPresenter(int64_t id, int64_t user_id, bool on);
    void SetClientModerator(int64_t id, int64_t user_id, bool on);
    void SetClientReadOnly(int64_t id, int64_t user_id, bool on);
    // New grants word; connected entries keep their runtime bits and their stay's derived bits,
    // member entries never get them, and in a symmetric conference connected entries keep
    // speaker.
    void SetClientGrants(int64_t id, int64_t user_id, uint32_t grants);
    // The same for each of the users, all in one hold: nobody sees some of them changed and
    // others not.
    void SetClientGrants(int64_t id, const std::vector<int64_t>& user_ids, uint32_t grants);

    // --- snapshots ---------------------------------------------------------------------------

    // One conference's connected entries in joining order, with the attributes that decide
    // who receives what (Sight), as one hold of the lock saw them: whatever is decided from it
    // is decided on one state of the conference.
    struct Presence {
        int64_t id = -1;  // -1: no such conference (no entries then)
        Proto::ConferenceType type = Proto::ConferenceType::Undefined;
        std::vector<Client> clients;
    };
    Presence GetPresence(const ConferenceKey& conference) const;
    // The same of the conference the session joined first; none when it is in none.
    Presence GetPresenceOf(const Session& session) const;
    // Two entries of the conference the viewer joined first, with its type, in one hold:
    // `found` only when the sender is connected to it too.
    struct Pair {
        bool found = false;
        Proto::ConferenceType type = Proto::ConferenceType::Undefined;
        Client sender;
        Client viewer;
    };
    Pair GetPairOf(const Session& sender, const Session& viewer) const;

private:
    struct TagHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct TagEqual {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    };
    using Map = std::unordered_map<int64_t, Conference>;
    using TagIndex = std::unordered_map<std::string, int64_t, TagHash, TagEqual>;

    Map::iterator FindIt(const ConferenceKey& key);
    Map::const_iterator FindIt(const ConferenceKey& key) const;
    Conference* Find(const ConferenceKey& key);
    const Conference* Find(const ConferenceKey& key) const;
    Conference* FindById(int64_t id) { return Find(ConferenceKey::Id(id)); }
    const Conference* FindById(int64_t id) const { return Find(ConferenceKey::Id(id)); }
    // Ends the record that holds the tag, if any, its sessions with it.
    void DropTagHolder(std::string_view tag);
    // Removes a record with its tag and its sessions' index entries.
    void Erase(Map::iterator it);
    // A field of the record under key (a tag or an id), read under the lock; missing when
    // there is no such record.
    template <class Key, class T>
    T ReadField(const Key& key, T Conference::*field, std::type_identity_t<T> missing) const;
    void SetMemberBit(int64_t id, int64_t user_id, uint32_t bit, bool on);
    // Queues the frames to each entry's session.
    static void Tell(const std::vector<Client>& entries, const Told& told);
    void SetUserRuntimeBits(const ConferenceKey& conference, const Session& session, uint32_t clear,
                            uint32_t set);
    // The conference a session joined first; null when it is in none.
    const Conference* FirstOf(const IWSSession* session) const;
    // Session index upkeep; every change of a conference's `clients` goes through these.
    void Connected(const IWSSession* session, int64_t id);
    void Disconnected(const IWSSession* session, int64_t id);
    void DisconnectAll(const Conference& conf);

    mutable std::shared_mutex mutex_;
    Map conferences_;  // by id; guarded by mutex_
    // The id of the conference each tag names now; follows every rename.
    TagIndex tagIds_;  // guarded by mutex_
    // Ids of the conferences each session is connected to, in joining order.
    std::unordered_map<const IWSSession*, std::vector<int64_t>>
        sessionConferences_;  // guarded by mutex_
};

// The order a new entry gets: `wanted` when no entry holds it, else the highest order plus 1;
// when the highest order is the largest 32-bit value, the lowest order not in use. Takes no
// lock: the caller owns the sequence.
uint32_t GetClientConferenceOrder(const std::vector<ConferenceContainer::Client>& clients,
                                  uint32_t wanted);

}  // namespace Processor
