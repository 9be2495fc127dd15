#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "processor/conference/ConferenceIntegrationHooks.h"

namespace spdlog {
class logger;
}
namespace db {
class connection;
class result;
}  // namespace db
namespace Processor {
class IProcessor;
struct APIBodyRule;
class ICanJobs;
class ConferenceContainer;
}  // namespace Processor

namespace Integration {

struct Room;
class WebhookDispatcher;

// What a conference tag and a join token amount to (the conference area's record).
using ConferenceAccess = Processor::ConferenceAccess;

// Partner rooms, join links, service accounts and webhooks. Owned by the core, which it must
// not outlive. Off by default: then Start creates nothing, every partner route answers 404 and
// every hook treats a conference as an ordinary one.
//
// Threads: Start runs once on the core's start-up thread before any request; afterwards the
// enabled flag and the database path are only read. Handle and the hooks run on any I/O thread
// at once; every operation opens its own database connection. Requests on the same room run one
// after the other, webhook-settings requests are serialised by a lock; no path holds two, and no
// lock is held while the core is called. The automatic recording's check and submission are one
// step of the worker-node jobs.
//
// A room belongs to its conference, not to its tag: the hooks find the room of the conference
// that holds a tag by the conference's id, a deleted conference closes its room, and the room's
// row follows the moves of its conference's state (a rename, or the set-aside once another
// conference takes the tag). It is the conference area's partner-room side of a join and a
// deletion (ConferenceIntegrationHooks).
class IntegrationManager final : public Processor::ConferenceIntegrationHooks {
public:
    // The request verb as Boost.Beast numbers it.
    static constexpr int kGet = 2;
    static constexpr int kPost = 4;
    static constexpr int kPut = 5;
    static constexpr int kPatch = 29;

    IntegrationManager(Processor::IProcessor& processor, Processor::ICanJobs& canJobs,
                       Processor::ConferenceContainer& conferences,
                       std::shared_ptr<spdlog::logger> system,
                       std::shared_ptr<spdlog::logger> error);
    ~IntegrationManager() override;
    IntegrationManager(const IntegrationManager&) = delete;
    IntegrationManager& operator=(const IntegrationManager&) = delete;

    // Reads Enabled of section Integration. Off: true, nothing created. On: the integration
    // database (IntegrationDb of section Db, relative paths below mainDbPath's folder) is
    // created or completed; false when it cannot be, and the core then does not come up.
    bool Start(std::string_view mainDbPath);

    bool Enabled() const { return enabled_; }
    // Empty while the integration is off.
    const std::string& DatabasePath() const { return dbPath_; }

    // One partner API request: `path` begins with "integration/" (no version, no query),
    // `method` is the verb's number, `status` comes preset (200) and is written only when the
    // reply is another code, `peer` is the caller's address (refused partner credentials count
    // toward its ban). Returns the reply body, always a JSON document. Never throws for any
    // input.
    std::string Handle(std::string_view token, int method, std::string_view path,
                       std::string_view body, int* status, std::string_view peer = {});
    // Whether and how Handle reads the body of this request (IProcessor::APITakesBody): not at
    // all with the integration off, or for a route that needs a partner's service token
    // without one; before any token for the token request and the join links. Counts nothing.
    Processor::APIBodyRule TakesBody(std::string_view token, int method,
                                     std::string_view path) const;

    // The outbound webhook queue; running once Start succeeded with the integration on.
    WebhookDispatcher& Webhooks() { return *dispatcher_; }

    // The partner-room side of a conference join: what the tag and token resolve to, the
    // member grant word with the role's grants, and what follows a partner-room join.
    ConferenceAccess ResolveConference(std::string_view tag,
                                       std::string_view joinToken) const override;
    uint32_t ApplyRoleGrants(const ConferenceAccess& access, uint32_t memberGrants) const override;
    // After the client entered the live conference: a matched link's grants are set on its
    // member entry, a room without a layout gets the partner layout, and the room's automatic
    // recording is started unless one runs.
    void ConferenceConnected(const ConferenceAccess& access, int64_t conferenceId, int64_t userId,
                             uint32_t memberGrants) override;
    // A deleted conference's room is closed, unless its partner cancelled or closed it already.
    void ConferenceDeleted(int64_t conferenceId) override;
    // The room whose row names tag `from` is named `to` instead: its conference was renamed, or
    // what it left under the tag was set aside for the tag's next holder. True once written,
    // or while the integration is off.
    bool MoveConference(std::string_view from, std::string_view to);
    // Starts the room's recording job unless the worker-node manager lists one still active
    // for the tag. Refusals are logged, not retried: the next join tries again.
    void EnsureRecording(const std::string& tag, const std::string& externalId, int64_t userId);
    // A finished recording's artifact text, the conference its job was made for (0 when none)
    // and the tag or key it is indexed under (empty: the artifact's tag): the recording of a
    // partner room's conference becomes one recording.ready webhook for the partner that
    // created the room, keyed by the recording id so a repeated artifact queues nothing new,
    // naming the recording's conference by that tag or key. A member of the wrong kind throws
    // the JSON library's type error.
    void RecordingReady(const std::string& artifact, int64_t conferenceId,
                        std::string_view indexedTag);
    // Whether the user is the partner account that created the room (whatever its status)
    // whose conference's recordings lie under this tag or key: the room of the conference that
    // holds the tag, else the room whose row names it.
    bool CanAccessRecording(std::string_view tag, int64_t userId) const;

private:
    struct RoomRelease;
    // A room's claim: its partner and external id.
    using RoomKey = std::pair<int64_t, std::string>;
    // Who owns the recordings of a conference: its room's external id, partner and tag.
    struct RecordingRoom {
        std::string external_id;
        int64_t founder = 0;
        std::string tag;
    };

    // The room of conference `conferenceId` (above 0), else the room whose conference's
    // recordings lie under `place` (CanAccessRecording); false when none (or unreadable).
    bool FindRecordingRoom(db::connection& conn, int64_t conferenceId, std::string_view place,
                           RecordingRoom& room) const;
    // Closes the rooms whose conference was deleted and gives a room its conference's tag
    // again, for rows written before rooms followed their conferences. Logged, not fatal.
    void MendRooms(db::connection& conn);

    std::string Route(std::string_view token, int method, std::string_view path,
                      std::string_view body, int* status, std::string_view peer);
    // Partner API routes (PartnerApi.cpp); `partner` is the client id of the service token.
    std::string IssueToken(std::string_view body, int* status, std::string_view peer) const;
    std::string ResolveJoinLink(std::string_view encodedToken, int* status) const;
    std::string ServerInfo() const;
    std::string Webhook(int64_t partner, int method, std::string_view body, int* status);
    // Room routes (PartnerRooms.cpp); `rest` is the path after "integration/rooms/".
    std::string Rooms(int64_t partner, int method, std::string_view rest, std::string_view body,
                      int* status);
    std::string CreateRoom(db::connection& conn, int64_t partner, const std::string& externalId,
                           std::string_view body, int* status);
    // The partner a request's token acts for: kUnauthorized without a valid token of the
    // partner scope, kNotService for a user's own token that carries the scope.
    enum class Caller : uint8_t { kPartner, kUnauthorized, kNotService };
    Caller Authenticate(std::string_view token, long& partner) const;
    std::string UpdateRoom(db::connection& conn, const Room& room, std::string_view body,
                           int* status);
    std::string CancelRoom(db::connection& conn, const Room& room, int* status);
    std::string CloseRoom(db::connection& conn, const Room& room, int* status);
    std::string RoomStatus(const Room& room);
    // The room document as stored after a write, or the write's failure.
    std::string Reload(db::connection& conn, const Room& room, const db::result& written,
                       int* status);

    Processor::IProcessor& processor_;
    Processor::ICanJobs& canJobs_;  // the automatic recording's jobs
    Processor::ConferenceContainer& conferences_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::string mainDbPath_;
    std::string dbPath_;
    bool enabled_ = false;
    // One request at a time works on a room (by its partner and external id); the lock itself
    // is held only to claim and release the room, never across a call into the core or a
    // database write.
    std::mutex roomMutex_;
    std::condition_variable roomReleased_;
    std::set<RoomKey> busyRooms_;  // guarded by roomMutex_
    std::mutex webhookMutex_;  // held for the whole of one webhook-settings request
    std::unique_ptr<WebhookDispatcher> dispatcher_;
};

}  // namespace Integration
