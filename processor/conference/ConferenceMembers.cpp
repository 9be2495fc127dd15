// Member administration of stored conferences (the administration API): replacing the member
// list, and one action on one member. Stored rows change first; the registry and the notices
// follow only what was committed.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/LogText.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/conference/ConferenceJoinParts.h"
#include "processor/conference/ConferenceRules.h"
#include "processor/conference/Conferences.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "proto/CmdChangeMemberState.h"
#include "proto/CmdMemberAction.h"

namespace Processor {
namespace {

// "swap(a,b)": the two user ids; none when the text is malformed or either id is 0 or no
// 64-bit number.
std::optional<std::pair<int64_t, int64_t>> ParseSwap(std::string_view action) {
    const size_t open = action.find('(');
    if (open == std::string_view::npos || action.find('(', open + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view args = action.substr(open + 1);
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos || args.find(',', comma + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view second = args.substr(comma + 1);
    if (second.empty()) return std::nullopt;
    second.remove_suffix(1);  // the closing bracket
    const std::optional<int64_t> a = ParseIdText(args.substr(0, comma));
    const std::optional<int64_t> b = ParseIdText(second);
    if (!a || !b || *a == 0 || *b == 0) return std::nullopt;
    return std::make_pair(*a, *b);
}

struct SwitchAction {
    std::string_view name;
    uint32_t bit;
    void (ConferenceContainer::*set)(int64_t, int64_t, bool);
};

constexpr SwitchAction kSwitches[] = {
    {"switch_presenter", MemberGrant::presenter, &ConferenceContainer::SetClientPresenter},
    {"switch_moderator", MemberGrant::moderator, &ConferenceContainer::SetClientModerator},
    {"switch_readonly", MemberGrant::readonly, &ConferenceContainer::SetClientReadOnly},
};

// The member-state notice for session s, to every session connected to the conference as
// `now` shows it.
void SendMemberStateNotice(const ConferenceMedia::Snapshot& now, const ClientContainer::Session& s,
                           const Client& entry) {
    const ConferenceContainer::Client* self = now.Find(s.get());
    const uint32_t order = self == nullptr ? 0 : self->order;
    const uint32_t grants = self == nullptr ? 0 : self->grants;
    for (const ConferenceContainer::Client& r : now.Entries()) {
        const Proto::Member m = ViewOf(entry, order, grants, now.Of(s, r.session));
        r.session->write(Proto::CHANGE_MEMBER_STATE::Command(m).Serialize());
    }
}

// Stores the user as a member unless a row exists already: one row per conference and user, a
// new member placed after the last. `fits` is the member bound, asked inside the transaction;
// `refused` says that it held the user out (nothing was stored).
db::result StoreNewMember(db::connection& conn, int64_t conferenceId, int64_t userId,
                          const std::function<bool(db::connection&, db::result&)>& fits,
                          bool& refused) {
    refused = false;
    db::transaction tr(conn);
    db::result r = tr.start();
    bool present = false;
    if (r) {
        const auto row = db::scalar<int64_t>(
            conn, "select id from conference_clients where conference_id = ? and client_id = ?",
            conferenceId, userId);
        r = row.status();
        present = row.has_value();
    }
    if (r && !present && !fits(conn, r)) {
        refused = true;
        return r;
    }
    if (r && !present) {
        const auto top = db::scalar<std::optional<int64_t>>(
            conn, "select max(rank) from conference_clients where conference_id = ?", conferenceId);
        r = top.status();
        const int64_t rank = (top.has_value() && (*top).has_value()) ? **top + 1 : 1;
        if (r) {
            r = db::exec(conn,
                         "insert into conference_clients (conference_id, client_id, rank) "
                         "values (?, ?, ?) on conflict (conference_id, client_id) do nothing",
                         conferenceId, userId, rank);
        }
    }
    if (r) r = tr.commit();
    return r;
}

// Gives each of the two users the other's stored rank (0 for a user without a row).
db::result SwapRanks(db::connection& conn, int64_t conferenceId, int64_t a, int64_t b) {
    constexpr std::string_view kRank =
        "select rank from conference_clients where conference_id = ? and client_id = ?";
    constexpr std::string_view kSet =
        "update conference_clients set rank = ? where conference_id = ? and client_id = ?";
    db::transaction tr(conn);
    db::result r = tr.start();
    int64_t rankA = 0;
    int64_t rankB = 0;
    if (r) {
        const auto ra = db::scalar<int64_t>(conn, kRank, conferenceId, a);
        r = ra.status();
        if (ra.has_value()) rankA = *ra;
    }
    if (r) {
        const auto rb = db::scalar<int64_t>(conn, kRank, conferenceId, b);
        r = rb.status();
        if (rb.has_value()) rankB = *rb;
    }
    if (r) r = db::exec(conn, kSet, rankA, conferenceId, b);
    if (r) r = db::exec(conn, kSet, rankB, conferenceId, a);
    if (r) r = tr.commit();
    return r;
}

// Flips one member grant bit: stored first, then in the registry. Without a stored row only the
// registry's bit is set.
db::result SwitchGrant(db::connection& conn, ConferenceContainer& conferences,
                       const SwitchAction& sw, int64_t conferenceId, int64_t userId) {
    const auto stored = db::scalar<int64_t>(
        conn, "select grants from conference_clients where conference_id = ? and client_id = ?",
        conferenceId, userId);
    if (!stored) return stored.status();
    if (!stored.has_value()) {
        (conferences.*sw.set)(conferenceId, userId, true);
        return {};
    }
    const auto word = static_cast<uint32_t>(*stored);
    const bool on = (word & sw.bit) == 0;
    const uint32_t next = on ? (word | sw.bit) : (word & ~sw.bit);
    db::result r = db::exec(
        conn, "update conference_clients set grants = ? where conference_id = ? and client_id = ?",
        static_cast<int64_t>(next), conferenceId, userId);
    if (r) (conferences.*sw.set)(conferenceId, userId, on);
    return r;
}

// Every session of the conference learns the new state of each of the user's sessions; a
// session of the user that is now read-only has its camera, microphone and screen stopped.
void NotifyMemberChange(ClientContainer& clients, const ConferenceMedia::Snapshot& now,
                        int64_t userId) {
    for (const ClientContainer::Session& s : clients.GetCommandSessions(userId)) {
        const Client entry = clients.GetClient(s);
        if (entry.id == -1) continue;
        SendMemberStateNotice(now, s, entry);
        const ConferenceContainer::Client* e = now.Find(s.get());
        if (e == nullptr || (e->grants & MemberGrant::readonly) == 0) continue;
        using Action = Proto::MEMBER_ACTION::Action;
        const std::pair<bool, Action> media[] = {
            {e->has_camera, Action::TurnOffCamera},
            {e->has_microphone, Action::TurnOffMicrophone},
            {e->has_demonstration, Action::TurnOffDemonstration}};
        for (const auto& [on, what] : media) {
            if (!on) continue;
            s->write(
                Proto::MEMBER_ACTION::Command(what, Proto::MEMBER_ACTION::Result::Undefined, -1, "")
                    .Serialize());
        }
    }
}

}  // namespace

bool Conferences::WithinMemberBound(db::connection* conn, int64_t conferenceId, size_t adding,
                                    db::result& r, std::string& refusal) const {
    // Every logon and conference list reads the members of the user's conferences: a list
    // without bound would hold an I/O thread in proportion to it.
    size_t held = 0;
    if (conn != nullptr) {
        const auto count = db::scalar<int64_t>(
            *conn, "select count(*) from conference_clients where conference_id = ?", conferenceId);
        r = count.status();
        if (!r) return true;
        held = count.has_value() ? static_cast<size_t>(*count) : 0;
    }
    if (held + adding <= maxMembers_) return true;
    refusal = fmt::format("Conference holds too many members (at most {})", maxMembers_);
    return false;
}

bool Conferences::SetConferenceMembers(long conferenceId, const std::vector<Proto::Member>& members,
                                       std::string* refusal) {
    // One row per user: a user listed twice keeps its first place and grant word.
    std::vector<const Proto::Member*> unique;
    std::unordered_set<int64_t> seen;
    for (const Proto::Member& m : members)
        if (seen.insert(m.id).second) unique.push_back(&m);
    std::string unused;
    if (db::result none; !WithinMemberBound(nullptr, conferenceId, unique.size(), none,
                                            refusal ? *refusal : unused)) {
        error_->warn("Processor::SetConferenceMembers :: Members of {0:d} not saved: {1}",
                     conferenceId, refusal ? *refusal : unused);
        return false;
    }

    db::connection conn(db::dbms::sqlite, mainDbPath_);
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r)
        r = db::exec(conn, "delete from conference_clients where conference_id = ?",
                     static_cast<int64_t>(conferenceId));
    for (size_t i = 0; r && i < unique.size(); ++i) {
        r = db::exec(conn,
                     "insert into conference_clients (conference_id, client_id, rank, grants) "
                     "values (?, ?, ?, ?)",
                     static_cast<int64_t>(conferenceId), unique[i]->id, static_cast<int64_t>(i),
                     static_cast<int64_t>(unique[i]->grants));
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("Processor::SetConferenceMembers :: Members of {0:d} not saved: {1}",
                      conferenceId, r.message());
        return false;
    }

    // What the listed members and the others receive of each other before the save.
    const ConferenceKey conference = ConferenceKey::Id(conferenceId);
    std::vector<int64_t> listed;
    listed.reserve(unique.size());
    for (const Proto::Member* m : unique) listed.push_back(m->id);
    const ConferenceMedia::Snapshot before =
        listed.empty() ? ConferenceMedia::Snapshot() : media_->Take(conference);
    // The list and the connected entries' words change in one step: a join meets the list as
    // it was or as it is now, never half saved.
    std::vector<ConferenceContainer::Client> entries(unique.size());
    for (size_t j = 0; j < unique.size(); ++j) {
        entries[j].id = unique[j]->id;
        entries[j].grants = unique[j]->grants;
        entries[j].order = static_cast<uint32_t>(j);
    }
    conferences_.SetMembers(conferenceId, entries, true);
    ConferenceListChanged(conferenceId);

    // The notices and the settle are decided on one state of the conference after the save.
    const ConferenceMedia::Snapshot after = media_->Take(conference);
    if (after.Id() == -1) return true;
    for (const Proto::Member* m : unique) {
        for (const Session& s : clients_.GetCommandSessions(m->id)) {
            if (after.Find(s.get()) == nullptr) continue;
            const Client entry = clients_.GetClient(s);
            if (entry.id == -1) continue;
            SendMemberStateNotice(after, s, entry);
        }
    }
    if (!listed.empty()) media_->Settle(before, after, listed);
    return true;
}

std::string Conferences::EditConfMembers(std::string_view conferenceIdText,
                                         std::string_view userIdText, std::string_view action) {
    const std::optional<int64_t> conferenceRead = ParseIdText(conferenceIdText);
    const std::optional<int64_t> userRead = ParseIdText(userIdText);
    if (!conferenceRead || !userRead || *conferenceRead < 1 || *userRead < 1) {
        // An id that is no positive 64-bit number names nobody; it is never cut down to one.
        error_->warn(
            "Processor::EditConfMembers :: Ids refused (conference: \"{0}\", user: "
            "\"{1}\")",
            Common::EscapeForLog(conferenceIdText), Common::EscapeForLog(userIdText));
        return "err";
    }
    const int64_t conferenceId = *conferenceRead;
    const int64_t userId = *userRead;
    const bool kick = action == "kick";
    const bool remove = action == "delete";
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    // A switch's sights before it changes anything (none for the other actions).
    ConferenceMedia::Snapshot switched;

    if (action == "add") {
        std::string refusal;
        bool refused = false;
        const auto fits = [&](db::connection& c, db::result& r) {
            return WithinMemberBound(&c, conferenceId, 1, r, refusal);
        };
        if (const db::result r = StoreNewMember(conn, conferenceId, userId, fits, refused); !r) {
            error_->error("Processor::EditConfMembers :: {0:d} not added to {1:d}: {2}", userId,
                          conferenceId, r.message());
        } else if (refused) {
            error_->warn("Processor::EditConfMembers :: {0:d} not added to {1:d}: {2}", userId,
                         conferenceId, refusal);
            return "err";
        } else {
            // Re-read from the stored row, in place of any entry the user had.
            conferences_.SetMember(conferenceId, userId,
                                   GetUsersConferenceGrants(userId, conferenceId),
                                   GetUsersConferenceOrder(userId, conferenceId));
        }
    } else if (action.find("swap") != std::string_view::npos) {
        const auto pair = ParseSwap(action);
        if (!pair) return "err";
        if (const db::result r = SwapRanks(conn, conferenceId, pair->first, pair->second); !r) {
            error_->error("Processor::EditConfMembers :: Ranks in {0:d} not swapped: {1}",
                          conferenceId, r.message());
        }
    } else if (remove || kick) {
        // Deleted or kicked: the user's sessions in this conference are told and leave.
        const std::string tag = conferences_.GetConferenceTag(conferenceId);
        bool out = kick;
        if (remove) {
            const db::result r = db::exec(
                conn, "delete from conference_clients where conference_id = ? and client_id = ?",
                conferenceId, userId);
            if (!r) {
                error_->error("Processor::EditConfMembers :: {0:d} not removed from {1:d}: {2}",
                              userId, conferenceId, r.message());
            } else {
                conferences_.DeleteMember(conferenceId, userId);
                out = true;
            }
        }
        // Each is told in the step that takes it out: a join of its own that crosses the kick
        // is answered either before (and then put out) or after it.
        for (const Session& s : out && !tag.empty() ? clients_.GetCommandSessions(userId)
                                                    : ClientContainer::Sessions{}) {
            const std::vector<std::string> in = conferences_.GetConnectedClientConferenceTags(s);
            if (std::find(in.begin(), in.end(), tag) == in.end()) continue;
            LeaveConference(s, ConferenceKey::Id(conferenceId), userId, PutOutFrames());
        }
    } else {
        switched = media_->Take(ConferenceKey::Id(conferenceId));
        for (const SwitchAction& sw : kSwitches) {
            if (action != sw.name) continue;
            if (const db::result r = SwitchGrant(conn, conferences_, sw, conferenceId, userId);
                !r) {
                error_->error(
                    "Processor::EditConfMembers :: Grants of {0:d} in {1:d} not "
                    "changed: {2}",
                    userId, conferenceId, r.message());
            }
        }
    }

    ConferenceListChanged(conferenceId);
    if (remove || kick) return "ok";

    const ConferenceMedia::Snapshot now = media_->Take(ConferenceKey::Id(conferenceId));
    if (now.Id() != -1) {
        NotifyMemberChange(clients_, now, userId);
        media_->Settle(switched, now, {userId});
    }
    return "ok";
}

}  // namespace Processor
