#include "processor/conference/ConferenceListRefresher.h"

#include <algorithm>

#include "common/RunGuarded.h"
#include "common/db/connection.h"
#include "processor/IWSSession.h"
#include "processor/conference/ConferenceListSnapshot.h"
#include "processor/registry/ClientContainer.h"

namespace Processor {
namespace {

// Everything is read again this often, for what changes without telling the lists (a member's
// name or login, a user removed).
constexpr auto kReloadEvery = std::chrono::seconds(60);
// More conferences changed than this in one window: they are read with everything, in three
// queries, rather than three queries each.
constexpr size_t kReadAllAbove = 64;

int64_t WallNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using Changes = ConferenceListSnapshot::Changes;
using View = ConferenceListSnapshot::View;

}  // namespace

// What changed since the sessions were last told, one change per conference: from what they
// were shown to what the snapshot holds now.
struct ConferenceListRefresher::Pending {
    Changes changes;
    std::unordered_map<int64_t, size_t> index;  // conference id -> position in changes

    // Takes the changes in; with heldOnly, only those of conferences already waiting (what
    // changed silently goes out with a change that waits, never on its own).
    void Merge(Changes more, bool heldOnly = false) {
        for (ConferenceListSnapshot::Change& c : more) {
            const auto it = index.find(c.id);
            if (it == index.end()) {
                if (heldOnly) continue;
                index.emplace(c.id, changes.size());
                changes.push_back(std::move(c));
                continue;
            }
            ConferenceListSnapshot::Change& held = changes[it->second];
            held.after = std::move(c.after);
            const auto differs = [&](View v) {
                const std::string* a = held.before ? &held.before->Form(v) : nullptr;
                const std::string* b = held.after ? &held.after->Form(v) : nullptr;
                return (a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b);
            };
            held.founderChanged = differs(View::founder);
            held.memberChanged = differs(View::member);
            held.outsiderChanged = differs(View::outsider);
        }
    }
    bool Empty() const { return changes.empty(); }
    void Clear() {
        changes.clear();
        index.clear();
    }
};

struct ConferenceListRefresher::Work {
    bool send = false;  // the window is open: what waits goes to the sessions
    bool all = false;
    std::vector<int64_t> changed;
    std::vector<int64_t> silent;
    std::vector<std::string> participants;
    std::vector<int64_t> participantIds;
    std::vector<Session> lists;
    std::vector<std::function<void()>> told;
};

ConferenceListRefresher::ConferenceListRefresher(Parts parts, Bounds bounds)
    : parts_(std::move(parts)),
      window_(std::max(bounds.window, std::chrono::milliseconds(0))),
      requests_(bounds.requestsPerMinute),
      snapshot_(std::make_unique<ConferenceListSnapshot>(parts_.error)),
      pending_(std::make_unique<Pending>()) {
    thread_ = std::thread([this] { Common::RunGuardedThread("Conference lists", [this] { Run(); }); });
}

ConferenceListRefresher::~ConferenceListRefresher() { Stop(); }

void ConferenceListRefresher::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        lists_.clear();
        told_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConferenceListRefresher::Mark(const std::function<void()>& change) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        change();
    }
    wake_.notify_one();
}

void ConferenceListRefresher::Changed(int64_t conferenceId) {
    Mark([&] { changed_.insert(conferenceId); });
}

void ConferenceListRefresher::ChangedSilently(int64_t conferenceId) {
    Mark([&] { silent_.insert(conferenceId); });
}

void ConferenceListRefresher::ParticipantsChanged(std::string_view tag) {
    if (tag.empty()) return;
    Mark([&] { participants_.emplace(tag); });
}

void ConferenceListRefresher::ParticipantsChanged(int64_t conferenceId) {
    if (conferenceId < 1) return;
    Mark([&] { participantIds_.insert(conferenceId); });
}

void ConferenceListRefresher::ChangedAll() {
    Mark([&] { all_ = true; });
}

void ConferenceListRefresher::Tell(std::function<void()> write) {
    if (!write) return;
    Mark([&] { told_.push_back(std::move(write)); });
}

void ConferenceListRefresher::SendList(const Session& session) {
    if (!session) return;
    Mark([&] {
        // A logon's list goes now, and takes the place of a request that waits.
        PendingList& p = lists_[session.get()];
        p = {session, 0, false, Clock::now()};
    });
}

void ConferenceListRefresher::RequestList(const Session& session, int64_t userId) {
    if (!session) return;
    Mark([&] {
        const auto [it, added] = lists_.try_emplace(session.get());
        if (!added && !it->second.session.expired()) return;  // the one waiting answers this
        it->second = {session, userId, true, Clock::now()};
    });
}

ConferenceListRefresher::Sent ConferenceListRefresher::Totals() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::optional<ConferenceListRefresher::Clock::time_point> ConferenceListRefresher::NextDueLocked()
    const {
    std::optional<Clock::time_point> due;
    const auto consider = [&](Clock::time_point t) {
        if (!due || t < *due) due = t;
    };
    // What changed silently waits for a pass that is due anyway.
    const bool changes = !changed_.empty() || !participants_.empty() ||
                         !participantIds_.empty() || all_ || unsent_;
    if (changes || reloadAt_) {
        const Clock::time_point open =
            lastSent_ ? *lastSent_ + window_ : Clock::time_point::min();
        consider(changes ? open : std::max(open, *reloadAt_));
    }
    for (const auto& [key, p] : lists_) consider(p.due);
    if (!told_.empty()) consider(Clock::time_point::min());
    return due;
}

ConferenceListRefresher::Work ConferenceListRefresher::TakeDueLocked(Clock::time_point now) {
    Work work;
    for (auto it = lists_.begin(); it != lists_.end();) {
        PendingList& p = it->second;
        Session s = p.session.lock();
        if (!s) {
            it = lists_.erase(it);
            continue;
        }
        if (p.due > now) {
            ++it;
            continue;
        }
        if (p.asked && !requests_.Take(p.userId, now)) {
            p.due = std::max(requests_.Next(p.userId, now), now + std::chrono::milliseconds(1));
            ++it;
            continue;
        }
        work.lists.push_back(std::move(s));
        it = lists_.erase(it);
    }
    const bool windowOpen = !lastSent_ || *lastSent_ + window_ <= now;
    const bool reloadDue = reloadAt_ && *reloadAt_ <= now && windowOpen;
    const bool changes = !changed_.empty() || !participants_.empty() ||
                         !participantIds_.empty() || all_ || reloadDue;
    work.send = windowOpen && (changes || unsent_);
    work.told = std::move(told_);
    told_.clear();
    if (!work.send && work.lists.empty() && work.told.empty()) return work;
    // Every pass brings the snapshot up to date: a whole list shows what is stored now.
    work.all = all_ || reloadDue;
    work.changed.assign(changed_.begin(), changed_.end());
    work.silent.assign(silent_.begin(), silent_.end());
    work.participants.assign(participants_.begin(), participants_.end());
    work.participantIds.assign(participantIds_.begin(), participantIds_.end());
    changed_.clear();
    silent_.clear();
    participants_.clear();
    participantIds_.clear();
    all_ = false;
    if (work.all) reloadAt_ = now + kReloadEvery;
    if (work.send) lastSent_ = now;
    return work;
}

void ConferenceListRefresher::Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::optional<Clock::time_point> due = NextDueLocked();
        if (!due) {
            wake_.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (*due > now) {
            wake_.wait_until(lock, *due);
            continue;
        }
        Work work = TakeDueLocked(now);
        lock.unlock();
        Common::RunGuarded("Conference lists pass", [&] { Pass(work); });
        lock.lock();
    }
}

void ConferenceListRefresher::Pass(Work& work) {
    if (work.send && parts_.beforeChanges) parts_.beforeChanges();
    Apply(work);
    for (const auto& write : work.told) Common::RunGuarded("Conference lists told", write);
    const Sent sent = Send(work);
    std::lock_guard lock(mutex_);
    unsent_ = !pending_->Empty();
    sent_.lists += sent.lists;
    sent_.changes += sent.changes;
    sent_.bytes += sent.bytes;
    ++sent_.passes;
}

void ConferenceListRefresher::Apply(Work& work) {
    if (work.all && work.lists.empty() && parts_.clients.GetClientsCount() == 0) {
        // Nobody to tell: the snapshot goes, and the next list reads everything afresh.
        snapshot_ = std::make_unique<ConferenceListSnapshot>(parts_.error);
        pending_->Clear();
        ahead_.clear();
        std::lock_guard lock(mutex_);
        reloadAt_.reset();
        return;
    }
    const int64_t now = WallNow();
    const std::unordered_set<int64_t> online = parts_.clients.GetOnlineIds();
    const ConferenceListSnapshot::Live live{parts_.conferences, online, now,
                                            ConferenceListSnapshot::NextLocalMidnight(now)};
    db::connection conn(db::dbms::sqlite, parts_.mainDbPath, db::reuse::thread);
    if (!snapshot_->Loaded()) {
        // Nothing was shown from the snapshot yet: what was said to change is shown as new.
        snapshot_->ReloadAll(conn, live);
        pending_->Merge(snapshot_->Announce(work.changed));
        work = Work{work.send, false, {}, {}, {}, {}, std::move(work.lists), std::move(work.told)};
        std::lock_guard lock(mutex_);
        if (!reloadAt_) reloadAt_ = Clock::now() + kReloadEvery;
    }
    // Told already by the caller; the participants stay as shown, for Recount.
    pending_->Merge(snapshot_->Reload(conn, work.silent, live, /*keepParticipants=*/true),
                    /*heldOnly=*/true);
    if (work.all || work.changed.size() > kReadAllAbove) {
        pending_->Merge(snapshot_->ReloadAll(conn, live));
    } else if (!work.changed.empty()) {
        pending_->Merge(snapshot_->Reload(conn, work.changed, live));
    }
    pending_->Merge(snapshot_->Recount(work.participants, live));
    pending_->Merge(snapshot_->RecountIds(work.participantIds, live));
    if (!work.lists.empty()) pending_->Merge(snapshot_->RefreshPresence(live), /*heldOnly=*/true);
}

ConferenceListRefresher::Sent ConferenceListRefresher::Send(const Work& work) {
    Sent sent;
    const auto send = [&](const Session& s, const std::string& frame, uint64_t& count) {
        ++count;
        sent.bytes += frame.size();
        s->write(std::string(frame));
    };
    std::unordered_map<int64_t, std::string> lists;  // by user: one rendering each
    for (const Session& s : work.lists) {
        const int64_t userId = parts_.clients.GetId(s);
        if (userId == 0) continue;  // logged out meanwhile
        auto [it, added] = lists.try_emplace(userId);
        if (added) it->second = snapshot_->Render(userId);
        send(s, it->second, sent.lists);
        // Shown what the others are not told yet: when they are, it is told all that waits
        // whatever it was shown, since what it was shown may have changed back meanwhile.
        if (!pending_->Empty()) ahead_[s.get()] = s;
    }
    if (!work.send) return sent;
    if (!pending_->Empty()) {
        std::unordered_map<int64_t, std::string> frames[2];  // by user: told, or ahead
        for (const Session& s : parts_.clients.GetCommandSessions()) {
            const int64_t userId = parts_.clients.GetId(s);
            if (userId == 0) continue;
            const auto a = ahead_.find(s.get());
            const bool ahead = a != ahead_.end() && a->second.lock() == s;
            auto [it, added] = frames[ahead].try_emplace(userId);
            if (added) {
                it->second = ConferenceListSnapshot::RenderChanges(userId, pending_->changes, ahead);
            }
            if (!it->second.empty()) send(s, it->second, sent.changes);
        }
    }
    pending_->Clear();
    ahead_.clear();
    return sent;
}

}  // namespace Processor
