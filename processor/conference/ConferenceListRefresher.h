#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "processor/conference/UserRateBound.h"

class IWSSession;
namespace spdlog {
class logger;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class ConferenceListSnapshot;

// Every "conferences_list" frame the sessions get, sent from one worker thread of its own
// that keeps the conference list snapshot (ConferenceListSnapshot) and is its only user:
// - a whole list to a session that logs on, and to one that asks for it, at most
//   `requestsPerMinute` for each user (a request beyond that waits for the user's turn, and a
//   session's requests made while one waits are that one);
// - to every command session, after conferences changed, the changed conferences it sees
//   differently, in one frame; such frames leave at most once per `window` (the first change
//   after a quiet window at once), however many changes came meanwhile.
// Whole lists and change frames come from the one worker in the order of the snapshot's
// states, so a client that applies them in turn ends with the list as it stands. The frames a
// step tells itself (one conference to its members, a deletion to everybody) are written by
// the worker too (Tell), between the snapshot's update and the changes, so that no list rendered
// earlier arrives after them.
//
// What changed is told from any thread, without blocking on the work: a stored conference
// (read again, then told to whom it shows differently), one whose readers were told by the
// caller (read again silently), the participants of a conference (counted again), or
// anything (everything read again; so also every minute while somebody is logged on, for what
// changes unannounced: a member's name; with nobody logged on the snapshot is let go).
//
// Stop (or the destructor) waits for a pass under way and drops what waits; the owner stops
// the refresher before the registries go.
class ConferenceListRefresher {
public:
    using Session = std::shared_ptr<IWSSession>;
    using Clock = std::chrono::steady_clock;

    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        const std::string& mainDbPath;  // read at each pass
        // Run before changes go out: ends command sessions whose grace period is over.
        std::function<void()> beforeChanges;
        spdlog::logger& error;
    };
    struct Bounds {
        std::chrono::milliseconds window{1000};
        int requestsPerMinute = 30;
    };
    // What has been sent, for tests and statistics.
    struct Sent {
        uint64_t lists = 0;    // whole lists
        uint64_t changes = 0;  // change frames
        uint64_t bytes = 0;    // of both
        uint64_t passes = 0;
    };

    ConferenceListRefresher(Parts parts, Bounds bounds);
    ~ConferenceListRefresher();
    ConferenceListRefresher(const ConferenceListRefresher&) = delete;
    ConferenceListRefresher& operator=(const ConferenceListRefresher&) = delete;

    void Changed(int64_t conferenceId);
    void ChangedSilently(int64_t conferenceId);
    void ParticipantsChanged(std::string_view tag);
    void ParticipantsChanged(int64_t conferenceId);
    void ChangedAll();
    // Runs `write` on the worker at its next pass, after the snapshot has taken in what was told
    // before: it reads what it tells when it runs, and writes the frames itself. Dropped when
    // the refresher stops first.
    void Tell(std::function<void()> write);
    // A whole list for the session: at logon (now), or asked (within the user's bound).
    void SendList(const Session& session);
    void RequestList(const Session& session, int64_t userId);

    Sent Totals() const;
    void Stop();

private:
    struct PendingList {
        std::weak_ptr<IWSSession> session;
        int64_t userId = 0;
        bool asked = false;  // counted against the user's bound
        Clock::time_point due;
    };
    struct Work;
    struct Pending;

    void Run();
    std::optional<Clock::time_point> NextDueLocked() const;
    Work TakeDueLocked(Clock::time_point now);
    // One turn of the worker: the snapshot brought up to date with what was told (Apply),
    // then the whole lists due and, when the window is open, the changes (Send).
    void Pass(Work& work);
    void Apply(Work& work);
    Sent Send(const Work& work);
    void Mark(const std::function<void()>& change);

    Parts parts_;
    const std::chrono::milliseconds window_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;                            // guarded by mutex_
    std::unordered_set<int64_t> changed_;              // guarded by mutex_
    std::unordered_set<int64_t> silent_;               // guarded by mutex_
    std::unordered_set<std::string> participants_;     // guarded by mutex_ (tags)
    std::unordered_set<int64_t> participantIds_;       // guarded by mutex_
    std::vector<std::function<void()>> told_;          // guarded by mutex_
    bool all_ = false;                                 // guarded by mutex_
    std::optional<Clock::time_point> lastSent_;        // guarded by mutex_: changes last sent
    std::optional<Clock::time_point> reloadAt_;        // guarded by mutex_
    bool unsent_ = false;  // the worker holds changes not sent yet; guarded by mutex_
    std::unordered_map<const IWSSession*, PendingList> lists_;  // guarded by mutex_
    UserRateBound requests_;                           // guarded by mutex_
    Sent sent_;                                        // guarded by mutex_

    // The worker's own: the snapshot, what changed in it since the sessions were last told,
    // the sessions shown a whole list meanwhile, and the thread.
    std::unique_ptr<ConferenceListSnapshot> snapshot_;
    std::unique_ptr<Pending> pending_;
    std::unordered_map<const IWSSession*, std::weak_ptr<IWSSession>> ahead_;
    std::thread thread_;
};

}  // namespace Processor
