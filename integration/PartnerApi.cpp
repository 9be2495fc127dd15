// The partner API's routes other than rooms: service tokens, join links, server information
// and the webhook subscription.
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/Crypto.h"
#include "common/JsonParse.h"
#include "common/Settings.h"
#include "common/URLDecode.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/transaction.h"
#include "integration/IntegrationManager.h"
#include "integration/PartnerStore.h"
#include "integration/PartnerText.h"
#include "integration/RoomDocuments.h"
#include "integration/WebhookDispatcher.h"
#include "integration/WebhookTarget.h"
#include "processor/IProcessor.h"

namespace Integration {
namespace {

constexpr int kMinTokenLifetimeSec = 60;
constexpr std::string_view kHmacForm = "hmac-sha256:";
constexpr std::string_view kRecordingReady = "recording.ready";
constexpr size_t kMinWebhookSecret = 16;
constexpr size_t kMaxWebhookSecret = 256;

// A body member read as text, empty when absent; another JSON type is the caller's mistake
// (the library's type error, answered 400 at the request boundary).
std::string TextMember(const nlohmann::json& body, const char* key) {
    const auto it = body.find(key);
    return it == body.end() ? std::string() : it->get<std::string>();
}

// How a presented client secret compared with the stored one. kUncheckable: the server cannot
// tell (the stored form is not one it honours, or it has no signing secret); that is no guess
// of the partner's.
enum class SecretCheck { kMatch, kMismatch, kUncheckable };

// Client secrets are kept only as an HMAC keyed with the server's signing secret: a copy of the
// database alone gives nobody a partner's secret. Any other stored form is refused.
SecretCheck CheckSecret(std::string_view stored, std::string_view given) {
    if (!StartsWith(stored, kHmacForm)) return SecretCheck::kUncheckable;
    const std::string key = Common::Read(Common::Settings::kJwtSecret);
    if (key.empty()) return SecretCheck::kUncheckable;
    const std::string digest = Common::HmacSha256(key, given);
    if (digest.empty()) return SecretCheck::kUncheckable;
    return Common::ConstantTimeEqual(stored,
                                     std::string(kHmacForm) + Common::Base64UrlEncode(digest))
               ? SecretCheck::kMatch
               : SecretCheck::kMismatch;
}

std::vector<std::string> ParseScopes(const std::string& text) {
    std::vector<std::string> scopes;
    nlohmann::json doc;
    if (!Common::ParseJson(text, doc) || !doc.is_array()) return scopes;
    for (const auto& e : doc) {
        if (e.is_string() && !e.get_ref<const std::string&>().empty()) {
            scopes.push_back(e.get<std::string>());
        }
    }
    return scopes;
}

nlohmann::json DefaultEvents() { return nlohmann::json::array({kRecordingReady}); }

nlohmann::json WebhookDocument(bool configured, bool enabled, nlohmann::json events,
                               const std::string* url) {
    nlohmann::json doc = {{"configured", configured},
                          {"enabled", enabled},
                          {"events", std::move(events)},
                          {"result", 200},
                          {"secret_configured", configured}};
    if (url != nullptr) doc["url"] = *url;
    return doc;
}

// A partner's webhook subscription as stored; `exists` false when it has none yet.
struct Subscription {
    bool exists = false;
    std::string url;
    std::string secret;
    std::string events;
    bool enabled = false;
    int64_t createdAt = 0;
};

// False when the row could not be read (a missing row is no failure).
bool ReadSubscription(db::connection& conn, int64_t partner, Subscription& sub) {
    db::query q(conn);
    q.prepare(
        "select url, secret, events, enabled, created_at from webhook_subscriptions where "
        "client_id = ?");
    db::bind(q, partner);
    if (q.step()) {
        sub.exists = true;
        sub.url = q.get_string(0);
        sub.secret = q.get_string(1);
        sub.events = q.get_string(2);
        sub.enabled = q.get_int32(3) != 0;
        sub.createdAt = q.get_int64(4);
    }
    return static_cast<bool>(q.finish());
}

// Applies a PUT body to the stored subscription: members left out keep their stored value,
// except "enabled", which an update without it switches on again. The refusal text, or "".
std::string ApplyWebhookChange(const nlohmann::json& body, Subscription& sub,
                               nlohmann::json& events) {
    if (const auto it = body.find("url"); it != body.end()) {
        if (!it->is_string()) return "url must be a string";
        sub.url = it->get<std::string>();
    }
    if (sub.url.empty()) return "url is required for initial configuration";
    // Each delivery checks the resolved address again; this refuses at once what can never be
    // delivered.
    if (std::string why = WebhookTargetRefusal(sub.url); !why.empty()) return why;
    sub.enabled = true;
    if (const auto it = body.find("enabled"); it != body.end()) {
        if (!it->is_boolean()) return "enabled must be boolean";
        sub.enabled = it->get<bool>();
    }
    if (const auto it = body.find("secret"); it != body.end()) {
        if (!it->is_string()) return "secret must be a string";
        sub.secret = it->get<std::string>();
    }
    if (sub.secret.size() < kMinWebhookSecret || sub.secret.size() > kMaxWebhookSecret) {
        return "secret must contain 16 to 256 characters";
    }
    events = DefaultEvents();
    if (const auto it = body.find("events"); it != body.end()) {
        if (!it->is_array() || it->empty()) return "events must be a non-empty array";
        for (const auto& e : *it) {
            if (!e.is_string() || e.get_ref<const std::string&>() != kRecordingReady) {
                return "recording.ready is the only supported webhook event";
            }
        }
        events = *it;
    }
    return {};
}

}  // namespace

std::string IntegrationManager::IssueToken(std::string_view text, int* status,
                                           std::string_view peer) const {
    nlohmann::json body;
    if (!Common::ParseJson(text, body) || !body.is_object()) {
        return Refuse(status, 400, "Bad request");
    }
    const std::string clientId = TextMember(body, "client_id");
    std::string account = TextMember(body, "service_account");
    if (body.find("service_account") == body.end()) account = clientId;
    const std::string secret = TextMember(body, "client_secret");
    if (account.empty() || secret.empty()) {
        return Refuse(status, 401, "service_account and client_secret are required");
    }

    db::connection conn(db::dbms::sqlite, dbPath_);
    bool found = false;
    bool live = false;
    int64_t userId = 0;
    std::string stored;
    std::string scopesText;
    {
        db::query q(conn);
        q.prepare(
            "select client_id, secret_hash, coalesce(scopes, '[]'), enabled != 0 and "
            "(expires_at is null or expires_at > ?) from service_accounts where name = ?");
        db::bind(q, NowSeconds(), account);
        if (q.step()) {
            found = true;
            userId = q.get_int64(0);
            stored = q.get_string(1);
            scopesText = q.get_string(2);
            live = q.get_int32(3) != 0;
        }
        // No verdict on the credentials when the accounts cannot be read: nothing is counted.
        if (const db::result r = q.finish(); !r) {
            error_->error("IntegrationManager :: Service accounts could not be read: {0}",
                          r.message());
            return Refuse(status, 500, "Integration database is unavailable");
        }
    }
    // An unknown account counts as a wrong secret does (as an unknown login does at a logon);
    // the right secret of a switched-off or expired account is no guess.
    const SecretCheck check = found ? CheckSecret(stored, secret) : SecretCheck::kMismatch;
    if (check == SecretCheck::kMismatch) {
        processor_.CountFailedSecret(peer, Security::InterfaceType::API);
    }
    if (!live) return Refuse(status, 401, "service account is not configured");
    if (check != SecretCheck::kMatch) return Refuse(status, 401, "invalid client_secret");

    std::string token;
    std::string refusal;
    if (!processor_.IssueServiceAccessTokenForClient(static_cast<long>(userId), account,
                                                     ParseScopes(scopesText), token, refusal)) {
        return Refuse(status, 400, refusal.empty() ? "Cannot issue service token" : refusal);
    }
    // Bookkeeping only: the token is valid either way.
    if (const db::result r = db::exec(
            conn, "update service_accounts set last_used_at = ? where name = ?", NowSeconds(),
            account);
        !r) {
        error_->error("IntegrationManager :: last_used_at of a service account not stored: {0}",
                      r.message());
    }
    const int ttl = Common::Read(Common::Settings::kJwtTtlSec);
    return WriteJson({{"access_token", token},
                      {"expires_in", ttl > kMinTokenLifetimeSec ? ttl : kMinTokenLifetimeSec},
                      {"refresh_token", nullptr},
                      {"result", 200},
                      {"token_type", "Bearer"}});
}

std::string IntegrationManager::ResolveJoinLink(std::string_view encodedToken, int* status) const {
    const std::string token = Common::URLDecode(encodedToken);
    if (token.empty() || token.size() > kMaxJoinTokenBytes) {
        return Refuse(status, 400, "join token is required");
    }
    db::connection conn(db::dbms::sqlite, dbPath_);
    std::string externalId;
    int64_t partner = 0;
    {
        db::query q(conn);
        q.prepare(
            "select external_id, founder_id from rooms where teacher_token = ? or "
            "student_token = ?");
        db::bind(q, token, token);
        if (!q.step()) return Refuse(status, 404, "Join link not found");
        externalId = q.get_string(0);
        partner = q.get_int64(1);
    }
    Room room;
    if (!ReadRoom(conn, externalId, partner, room)) {
        return Refuse(status, 404, "Join link not found");
    }
    // Links of cancelled and closed rooms still resolve; the conference join decides entry.
    return WriteJson(JoinJson(room, Common::ConstantTimeEqual(token, room.teacher_token) ? "teacher" : "student"));
}

std::string IntegrationManager::ServerInfo() const {
    nlohmann::json server;
    if (!Common::ParseJson(processor_.GetServerInfo(false), server) || !server.is_object()) {
        server = nlohmann::json::object();
    }
    const nlohmann::json features = {"rooms.idempotent_put",
                                     "rooms.status_polling",
                                     "signed_join_links",
                                     "signed_join_links.resolve",
                                     "signed_join_links.display_name",
                                     "signed_join_links.teacher_moderator",
                                     "rooms.partner_videoroom",
                                     "rooms.automatic_recording",
                                     "webhooks.recording_ready"};
    return WriteJson({{"api",
                       {{"base_path", "/api/v1/integration"},
                        {"features", features},
                        {"version", "v1"}}},
                      {"result", 200},
                      {"server", std::move(server)}});
}

std::string IntegrationManager::Webhook(int64_t partner, int method, std::string_view text,
                                        int* status) {
    std::unique_lock lock(webhookMutex_);
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) return Refuse(status, 500, "Integration database is unavailable");
    Subscription sub;
    if (!ReadSubscription(conn, partner, sub)) {
        return Refuse(status, 500, "Integration database is unavailable");
    }

    if (method == kGet) {
        if (!sub.exists) return WriteJson(WebhookDocument(false, false, DefaultEvents(), nullptr));
        nlohmann::json events;
        if (!Common::ParseJson(sub.events, events) || !events.is_array()) {
            events = DefaultEvents();
        }
        return WriteJson(WebhookDocument(true, sub.enabled, std::move(events), &sub.url));
    }
    if (method != kPut) return Refuse(status, 404, "Integration endpoint not found");

    nlohmann::json body;
    if (!Common::ParseJson(text, body) || !body.is_object()) {
        return Refuse(status, 400, "Bad request");
    }
    nlohmann::json events;
    if (const std::string why = ApplyWebhookChange(body, sub, events); !why.empty()) {
        return Refuse(status, 400, why);
    }

    const int64_t now = NowSeconds();
    db::transaction tr(conn);
    db::result r = tr.start();
    if (r) {
        r = db::exec(conn,
                     "insert or replace into webhook_subscriptions(client_id, url, secret, events, "
                     "enabled, created_at, updated_at) values (?, ?, ?, ?, ?, ?, ?)",
                     partner, sub.url, sub.secret, WriteJson(events), sub.enabled ? 1 : 0,
                     sub.exists ? sub.createdAt : now, now);
    }
    // A switched-off webhook sends nothing more, not even what was queued before.
    if (r && !sub.enabled) {
        r = db::exec(conn,
                     "update webhook_deliveries set status = 'cancelled' where client_id = ? and "
                     "status in ('pending', 'retry')",
                     partner);
    }
    if (r) r = tr.commit();
    if (!r) {
        error_->error("IntegrationManager :: Webhook of partner {0:d} not saved: {1}", partner,
                      r.message());
        return Refuse(status, 500, "Cannot save webhook settings");
    }
    lock.unlock();
    // What was waiting for this setting (a new address, a webhook switched on) leaves now, not
    // at the dispatcher's next look at the queue.
    if (sub.enabled) dispatcher_->Wake();
    return WriteJson(WebhookDocument(true, sub.enabled, std::move(events), &sub.url));
}

}  // namespace Integration
