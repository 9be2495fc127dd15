#include "processor/notify/PushSubscriptions.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "common/LogText.h"
#include "common/Logger.h"
#include "common/SourceLog.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/notify/PushEndpoint.h"
#include "processor/registry/ClientContainer.h"
#include "proto/CmdPushSubscriptionUpdate.h"

namespace Processor {

namespace {

// Browsers subscribe afresh now and then and leave the old subscriptions behind; a user keeps
// the newest ones only, so neither the table nor one notice's deliveries grow without bound.
constexpr int kMaxSubscriptionsPerUser = 10;

constexpr std::string_view kDeleteSql =
    "delete from push_subscriptions where client_id = ? and endpoint = ?";
// Only for a live user, in the same write: a deletion that commits first (and takes his
// subscriptions with him) leaves nothing to push to.
constexpr std::string_view kStoreSql =
    "insert or replace into push_subscriptions (client_id, endpoint, provider, token, p256dh, "
    "auth, permission, user_agent, platform, expiration_time, subscription_json, updated_at) "
    "select id, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? from clients where id = ? and deleted is null";
constexpr std::string_view kTrimSql =
    "delete from push_subscriptions where client_id = ? and endpoint not in (select endpoint "
    "from push_subscriptions where client_id = ? order by updated_at desc, rowid desc limit ?)";

// Whether the user's row under key holds exactly what the command would store (null-safe
// comparisons): a browser that sends its subscription again and again changes nothing.
constexpr std::string_view kSameSql =
    "select count(*) from push_subscriptions where client_id = ? and endpoint = ? and provider "
    "is ? and token is ? and p256dh is ? and auth is ? and permission is ? and user_agent is ? "
    "and platform is ? and expiration_time is ? and subscription_json is ?";
constexpr std::string_view kExistsSql =
    "select count(*) from push_subscriptions where client_id = ? and endpoint = ?";

const char* SetOrEmpty(const std::string& s) { return s.empty() ? "<empty>" : "<set>"; }

// Nothing to write: no row to move away from, and the row under key already as the command has
// it. A failed read counts as a change.
bool Unchanged(db::connection& conn, int64_t clientId, const std::string& key,
               const std::string& provider, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) {
    if (!cmd.previous_endpoint.empty() && cmd.previous_endpoint != key) {
        const auto moved = db::scalar<int64_t>(conn, kExistsSql, clientId, cmd.previous_endpoint);
        if (!moved || !moved.has_value() || *moved != 0) return false;
    }
    if (key.empty()) return false;  // a withdrawal, or nothing to store: told as such
    const auto same = db::scalar<int64_t>(conn, kSameSql, clientId, key, provider, cmd.token,
                                          cmd.p256dh, cmd.auth, cmd.permission, cmd.user_agent,
                                          cmd.platform, cmd.expiration_time, cmd.subscription);
    return same && same.has_value() && *same == 1;
}

}  // namespace

PushSubscriptions::PushSubscriptions(ClientContainer& clients, const std::string& mainDbPath)
    : system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)),
      clients_(clients),
      mainDbPath_(mainDbPath) {}

void PushSubscriptions::Update(const std::shared_ptr<IWSSession>& session,
                               const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& cmd) {
    const Client client = clients_.GetClient(session);
    // Refused before the logon by the front end, with a line of its own; logged off since here.
    if (client.id == -1) return;
    // A logged-on peer can send this as fast as it likes: its lines share its session's budget.
    const uint64_t source = Common::SourceKey(session.get());
    const std::string provider = cmd.provider.empty() ? std::string("webpush") : cmd.provider;
    const std::string& key = cmd.endpoint.empty() ? cmd.token : cmd.endpoint;
    if (!cmd.endpoint.empty() && provider == "webpush" && !IsAcceptableEndpoint(cmd.endpoint)) {
        Common::LogFromSource(
            Common::SourceLogThrottle::Shared(), source, *error_, spdlog::level::warn,
            "Processor::PushSubscriptionUpdate :: endpoint refused, https and a host name are "
            "required (id: {0:d})",
            client.id);
        return;
    }

    db::connection conn(db::dbms::sqlite, mainDbPath_);
    if (!conn.is_ok()) {
        error_->error(
            "Processor::PushSubscriptionUpdate :: Can't connect to main database \"{0}\", error "
            "code: {1:d}, message: {2}",
            mainDbPath_, conn.get_result(), conn.get_error_message());
        return;
    }
    if (Unchanged(conn, client.id, key, provider, cmd)) {
        Common::LogFromSource(Common::SourceLogThrottle::SharedInfo(), source, *system_,
                              spdlog::level::debug,
                              "PushSubscriptionUpdate :: subscription unchanged (id: {0:d})",
                              client.id);
        return;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    db::transaction tx(conn);
    db::result r = tx.start();
    if (r && !cmd.previous_endpoint.empty() && cmd.previous_endpoint != key)
        r = db::exec(conn, kDeleteSql, client.id, cmd.previous_endpoint);
    if (r && !key.empty()) {
        r = db::exec(conn, kStoreSql, key, provider, cmd.token, cmd.p256dh, cmd.auth,
                     cmd.permission, cmd.user_agent, cmd.platform, cmd.expiration_time,
                     cmd.subscription, now, client.id);
        if (r) r = db::exec(conn, kTrimSql, client.id, client.id, kMaxSubscriptionsPerUser);
    }
    if (r) r = tx.commit();
    if (!r) {
        error_->error(
            "Processor::PushSubscriptionUpdate :: Can't store the subscription (id: {0:d}), "
            "error code: {1:d}, message: {2}",
            client.id, r.code(), r.message());
        return;
    }
    Common::LogFromSource(
        Common::SourceLogThrottle::SharedInfo(), source, *system_, spdlog::level::info,
        "PushSubscriptionUpdate :: {0} (login: {1}, id: {2:d}, provider: {3}, endpoint: {4}, "
        "token: {5}, permission: {6}, supported: {7})",
        key.empty() ? "subscription cleared/skipped" : "subscription updated",
        Common::EscapeForLog(client.login), client.id, provider, SetOrEmpty(cmd.endpoint),
        SetOrEmpty(cmd.token), Common::EscapeForLog(cmd.permission),
        cmd.supported ? "true" : "false");
}

}  // namespace Processor
