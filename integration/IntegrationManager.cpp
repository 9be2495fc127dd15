#include "integration/IntegrationManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/Crypto.h"
#include "common/FSHelpers.h"
#include "common/Settings.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "integration/PartnerStore.h"
#include "integration/PartnerText.h"
#include "integration/WebhookDispatcher.h"
#include "processor/IProcessor.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"

namespace Integration {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& FailureLog() {
    static Common::SourceLogThrottle throttle;
    return throttle;
}

constexpr std::string_view kTokenPath = "integration/auth/token";
constexpr std::string_view kJoinPrefix = "integration/join/";
constexpr std::string_view kServerInfoPath = "integration/server_info";
constexpr std::string_view kWebhookPath = "integration/webhook";
constexpr std::string_view kRoomsPrefix = "integration/rooms/";
// The scope a partner's service token must carry.
constexpr std::string_view kPartnerScope = "integration:rooms";

}  // namespace

IntegrationManager::IntegrationManager(Processor::IProcessor& processor,
                                       Processor::ICanJobs& canJobs,
                                       Processor::ConferenceContainer& conferences,
                                       std::shared_ptr<spdlog::logger> system,
                                       std::shared_ptr<spdlog::logger> error)
    : processor_(processor),
      canJobs_(canJobs),
      conferences_(conferences),
      system_(std::move(system)),
      error_(std::move(error)),
      dispatcher_(std::make_unique<WebhookDispatcher>(system_, error_)) {}

// The dispatcher goes first: its threads are joined before anything else is released.
IntegrationManager::~IntegrationManager() { dispatcher_.reset(); }

bool IntegrationManager::Start(std::string_view mainDbPath) {
    namespace S = Common::Settings;
    mainDbPath_ = std::string(mainDbPath);
    enabled_ = Common::Read(S::kIntegrationEnabled);
    if (!enabled_) {
        dbPath_.clear();
        system_->info("Partner integration disabled");
        return true;
    }
    dbPath_ = ResolveDatabasePath(Common::Read(S::kIntegrationDb), mainDbPath);
    // Its folder is made like every other database's (logged there).
    if (!Common::MakeDatabaseFolder(*error_, "integration", dbPath_)) {
        enabled_ = false;
        return false;
    }
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) {
        error_->critical("Can't open integration database (path: {0})", dbPath_);
        enabled_ = false;
        return false;
    }
    if (std::string why; !EnsureSchema(conn, why)) {
        error_->critical("Can't create the integration database's tables (path: {0}): {1}",
                         dbPath_, why);
        enabled_ = false;
        return false;
    }
    MendRooms(conn);
    // How long an idle dispatcher waits before it looks at the queue again; every queued event
    // and every saved webhook setting wakes it sooner.
    const int pollMs = std::clamp(Common::Read(S::kWebhookPollMs), 100, 3600 * 1000);
    if (!dispatcher_->Start(dbPath_, std::chrono::milliseconds(pollMs))) {
        enabled_ = false;
        return false;
    }
    system_->info("Partner integration enabled (db: {0})", dbPath_);
    return true;
}

std::string IntegrationManager::Handle(std::string_view token, int method, std::string_view path,
                                       std::string_view body, int* status, std::string_view peer) {
    int ignored = 200;
    if (status == nullptr) status = &ignored;
    // The one exception boundary of a partner request: a body member of the wrong JSON type is
    // the caller's mistake; anything else is ours. The path is not logged: it may carry a join
    // token.
    try {
        return Route(token, method, path, body, status, peer);
    } catch (const nlohmann::json::exception&) {
        return Refuse(status, 400, "Bad request");
    } catch (const std::exception& e) {
        Common::LogFromSource(FailureLog(), Common::SourceKey(peer), *error_, spdlog::level::err,
                              "IntegrationManager::Handle :: Request failed (method: {0}): {1}",
                              method, e.what());
        return Refuse(status, 500, "Internal error");
    }
}

IntegrationManager::Caller IntegrationManager::Authenticate(std::string_view token,
                                                            long& partner) const {
    unsigned int grants = 0;
    if (!processor_.GetAccessTokenIdentity(token, partner, grants, kPartnerScope) || partner < 1) {
        return Caller::kUnauthorized;
    }
    // A user's own token may carry the scope too; only a token issued for a service acts as a
    // partner.
    return IsServiceJwt(token) ? Caller::kPartner : Caller::kNotService;
}

Processor::APIBodyRule IntegrationManager::TakesBody(std::string_view token, int method,
                                                     std::string_view path) const {
    using Rule = Processor::APIBodyRule;
    if (!enabled_) return {};
    // The partner's credentials come in the body; a join link needs none.
    if ((method == kPost && path == kTokenPath) || (method == kGet && StartsWith(path, kJoinPrefix)))
        return Rule{.taken = true, .beforeToken = true, .most = Rule::kSmallBody};
    long partner = -1;
    return Rule{.taken = Authenticate(token, partner) == Caller::kPartner};
}

std::string IntegrationManager::Route(std::string_view token, int method, std::string_view path,
                                      std::string_view body, int* status, std::string_view peer) {
    if (!enabled_) return Refuse(status, 404, "Integration API is disabled");
    if (method == kPost && path == kTokenPath) return IssueToken(body, status, peer);
    if (method == kGet && StartsWith(path, kJoinPrefix)) {
        return ResolveJoinLink(path.substr(kJoinPrefix.size()), status);
    }

    long partner = -1;
    switch (Authenticate(token, partner)) {
        case Caller::kUnauthorized:
            return Refuse(status, 401, "Unauthorized");
        case Caller::kNotService:
            return Refuse(status, 403, "Service token is required");
        case Caller::kPartner:
            break;
    }

    if (method == kGet && path == kServerInfoPath) return ServerInfo();
    if (path == kWebhookPath) return Webhook(partner, method, body, status);
    if (StartsWith(path, kRoomsPrefix)) {
        return Rooms(partner, method, path.substr(kRoomsPrefix.size()), body, status);
    }
    return Refuse(status, 404, "Integration endpoint not found");
}

void IntegrationManager::MendRooms(db::connection& conn) {
    // Rows that a deletion or a rename before this version left behind; the main database is
    // only read (and never made here).
    std::error_code ec;
    if (mainDbPath_.empty() || !std::filesystem::exists(mainDbPath_, ec)) return;
    const int64_t now = NowSeconds();
    db::result r = db::exec(conn, "attach database ? as core", mainDbPath_);
    if (r) {
        r = db::exec(conn,
                     "update rooms set status = 'closed', closed_at = ?, updated_at = ? where "
                     "status not in ('cancelled', 'closed') and not exists (select 1 from "
                     "core.conferences c where c.id = rooms.conference_id and c.deleted is null)",
                     now, now);
    }
    // A tag that another row still names (one set aside from a deleted conference's room) is
    // left to that row.
    if (r) {
        r = db::exec(conn,
                     "update or ignore rooms set tag = (select c.tag from core.conferences c where "
                     "c.id = rooms.conference_id and c.deleted is null), updated_at = ? where "
                     "exists (select 1 from core.conferences c where c.id = rooms.conference_id "
                     "and c.deleted is null and c.tag <> rooms.tag)",
                     now);
    }
    if (!r) {
        error_->error("Partner rooms not matched with their conferences (db: {0}): {1}", dbPath_,
                      r.message());
    }
    (void)db::exec(conn, "detach database core");
}

void IntegrationManager::ConferenceDeleted(int64_t conferenceId) {
    if (!enabled_ || conferenceId < 1) return;
    db::connection conn(db::dbms::sqlite, dbPath_);
    const int64_t now = NowSeconds();
    if (const db::result r =
            db::exec(conn,
                     "update rooms set status = 'closed', closed_at = ?, updated_at = ? where "
                     "conference_id = ? and status not in ('cancelled', 'closed')",
                     now, now, conferenceId);
        !r) {
        error_->error("Partner room of deleted conference {0:d} not closed: {1}", conferenceId,
                      r.message());
        return;
    }
    if (const auto closed = db::scalar<int64_t>(conn, "select changes()");
        closed.has_value() && *closed > 0) {
        system_->info("Partner room of deleted conference {0:d} closed", conferenceId);
    }
}

bool IntegrationManager::MoveConference(std::string_view from, std::string_view to) {
    if (!enabled_) return true;
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (const db::result r = db::exec(
            conn, "update rooms set tag = ?, updated_at = ? where tag = ?", to, NowSeconds(), from);
        !r) {
        error_->error("Partner room of conference {0} not moved to {1} (db: {2}): {3}", from, to,
                      dbPath_, r.message());
        return false;
    }
    return true;
}

ConferenceAccess IntegrationManager::ResolveConference(std::string_view tag,
                                                       std::string_view joinToken) const {
    ConferenceAccess access;
    if (!enabled_ || tag.empty()) return access;
    // The room of the conference that holds the tag now, found by that conference's id: a room
    // whose conference was deleted or renamed away never stands for the tag's next holder.
    const int64_t conferenceId = conferences_.GetConferenceId(Processor::ConferenceKey::Tag(tag));
    if (conferenceId < 1) return access;
    db::connection conn(db::dbms::sqlite, dbPath_);
    db::query q(conn);
    q.prepare(
        "select external_id, teacher_token, student_token, status from rooms where "
        "conference_id = ?");
    db::bind(q, conferenceId);
    if (!q.step()) return access;
    const std::string status = q.get_string(3);
    // A cancelled or closed room is an ordinary conference again: its links give no role.
    if (status == "cancelled" || status == "closed") return access;
    access.partnerRoom = true;
    access.externalId = q.get_string(0);
    if (!joinToken.empty() && joinToken.size() <= kMaxJoinTokenBytes) {
        if (Common::ConstantTimeEqual(joinToken, q.get_string(1))) {
            access.role = "teacher";
        } else if (Common::ConstantTimeEqual(joinToken, q.get_string(2))) {
            access.role = "student";
        }
    }
    return access;
}

uint32_t IntegrationManager::ApplyRoleGrants(const ConferenceAccess& access,
                                             uint32_t memberGrants) const {
    return access.role == "teacher" ? memberGrants | Processor::MemberGrant::moderator
                                    : memberGrants;
}

}  // namespace Integration
