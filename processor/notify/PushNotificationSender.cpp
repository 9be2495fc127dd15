/*
 * Queues push notices and delivers them on one worker thread. SendToClientAsync copies the current
 * settings into a job, puts it in queue_ and posts a task; RunNext takes the oldest job and
 * ProcessJob loads the user's subscriptions, builds one JSON payload and sends it to each of them.
 * Settings and queue have separate mutexes, which are never held together, and neither is held
 * during database or network work. Nothing is queued until Configure has found push enabled and a
 * private key that decodes.
 */
#include "processor/notify/PushNotificationSender.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/Crypto.h"
#include "common/Settings.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/transaction.h"
#include "processor/notify/PushCrypto.h"
#include "processor/notify/PushEndpoint.h"

namespace Processor {

namespace {

// Both the work queue's capacity and the upper bound for the configured queue size; the two must
// stay equal so that a task always has room.
constexpr uint64_t kMaxQueueLimit = 100000;
// How long a signed token is valid. Independent of the ttl setting, which governs how long the
// push service keeps a message.
constexpr int kVapidLifetimeSec = 3600;
// A missing or empty provider counts as web push. LoadSubscriptions reads the columns by position,
// so their order matters.
constexpr std::string_view kLoadSql =
    "select endpoint, p256dh, auth from push_subscriptions where client_id = ? and permission = "
    "'granted' and (provider is null or provider = '' or provider = 'webpush')";
constexpr std::string_view kDeleteSql =
    "delete from push_subscriptions where client_id = ? and endpoint = ?";

const char* Flag(bool on) { return on ? "Y" : "N"; }

// A VAPID key as configured: the administrator's own text, in standard Base64 or Base64url,
// padded or not, maybe wrapped, read as a browser reads the key it is given. The same rule
// refuses a key that does not decode when the settings are saved.
std::optional<std::string> DecodeConfiguredKey(std::string_view text) {
    return Common::Base64DecodeLenient(text);
}

// For log lines only; a URL that can't be split still gets a visible mark there.
std::string HostOf(const std::string& endpoint) {
    ParsedUrl parts;
    return parse_url(endpoint, parts) ? parts.host : std::string("<bad-url>");
}

}  // namespace

// Owns copies of all it needs, so the caller's data may go away once the notice is queued. The
// config is the one in force at queueing time: a later Configure doesn't change notices that
// already wait.
struct PushNotificationSender::PushJob {
    std::string db_path;
    int64_t client_id = 0;
    std::string title;
    std::string body;
    std::string url;
    std::string type;
    nlohmann::json data;
    SendConfig config;
};

// A single worker thread means that deliveries never overlap. Push stays off until Configure runs,
// as enabled_ starts false.
PushNotificationSender::PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                                               std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)),
      error_(std::move(error)),
      worker_(std::make_unique<Common::WorkQueue>("push", 1, kMaxQueueLimit)) {
    config_.subject = std::string(kDefaultSubject);
}

PushNotificationSender::~PushNotificationSender() {
    {
        // stop_ is set before the worker is stopped, so no new notice joins the queue during the
        // drain. The lock must be released before Stop, because RunNext needs it to take the
        // remaining notices.
        std::lock_guard lock(queueMutex_);
        stop_ = true;
    }
    // Notices already accepted go out while the deadline allows.
    worker_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(kStopDrainSeconds));
    std::deque<std::unique_ptr<PushJob>> left;
    {
        std::lock_guard lock(queueMutex_);
        left.swap(queue_);
    }
    if (!left.empty()) {
        error_->warn("PushNotificationSender stopped with notices undelivered (dropped: {0})",
                     left.size());
    }
}

void PushNotificationSender::Configure() {
    namespace S = Common::Settings;
    // Held throughout, so a concurrent SendToClientAsync copies either the old settings or the new
    // ones, never a mix.
    std::lock_guard lock(settingsMutex_);
    enabled_ = Common::Read(S::kPushEnabled);
    config_.ttl = Common::Read(S::kPushTtl);
    config_.subject = Common::ReadOr(S::kPushSubject, config_.subject);
    config_.vapid_private_key = Common::Read(S::kPushVapidPrivateKey);
    config_.vapid_public_key = Common::Read(S::kPushVapidPublicKey);
    config_.allow_loopback = Common::Read(S::kPushAllowLoopback);
    const int64_t size = Common::Read(S::kPushMaxQueueSize);
    // Clamps to 1..100000: 0 or -5 becomes 1, 250000 becomes 100000. The lower bound matters,
    // since with a limit of 0 SendToClientAsync would take the front of an empty queue.
    maxQueueSize_ = static_cast<uint64_t>(
        std::max<int64_t>(1, std::min<int64_t>(size, static_cast<int64_t>(kMaxQueueLimit))));
    if (enabled_ && config_.vapid_private_key.empty()) {
        enabled_ = false;
        error_->warn("PushNotificationSender disabled: MV_PUSH_VAPID_PRIVATE_KEY is empty");
    } else if (enabled_ && !DecodeConfiguredKey(config_.vapid_private_key)) {
        // Every delivery would fail on it.
        enabled_ = false;
        error_->warn("PushNotificationSender disabled: MV_PUSH_VAPID_PRIVATE_KEY is not Base64");
    }
    system_->info(
        "PushNotificationSender configured (enabled: {0}, ttl: {1}, subject: {2}, "
        "max_queue_size: {3})",
        Flag(enabled_), config_.ttl, config_.subject, maxQueueSize_);
}

// Takes the payload by value because the search rewrites its "body" over and over. Text that fits
// at once is returned unchanged.
std::string PushNotificationSender::SerialisePayload(nlohmann::json payload) {
    auto dump = [&payload] {
        // Compact output with non-ASCII characters left as UTF-8. The strict handler throws on
        // invalid UTF-8, which is also why a cut must never split a character.
        return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    };
    std::string text = dump();
    if (text.size() <= PushCrypto::kMaxPayloadBytes) return text;
    const auto found = payload.find("body");
    // Only "body" can be shortened. A job's data may have replaced it with something that isn't a
    // string, and then there is nothing to cut.
    if (found == payload.end() || !found->is_string()) return {};
    const std::string body = found->get<std::string>();
    // The longest prefix of the body (on a character boundary, "..." added) that fits; escaping
    // makes the JSON grow faster than the body, so the cut is searched for, not computed.
    auto fitsWith = [&](size_t keep) {
        while (keep > 0 && (static_cast<uint8_t>(body[keep]) & 0xC0) == 0x80) --keep;
        // Leaves both payload and text set to the last cut tried, fitting or not. For "aé" (bytes
        // 61 C3 A9) a keep of 2 points at A9, inside the second character, so it steps back to 1
        // and gives "a...".
        payload["body"] = keep == 0 ? std::string() : body.substr(0, keep) + "...";
        text = dump();
        return text.size() <= PushCrypto::kMaxPayloadBytes;
    };
    // Also protects the subtraction below: an empty body gives the same text that was already too
    // long, so the method returns here and body.size() - 1 can't wrap.
    if (!fitsWith(0)) return {};
    size_t lo = 0;                // fits
    size_t hi = body.size() - 1;  // the longest cut there is
    while (lo < hi) {
        // Rounds up so that the loop ends: with lo 3 and hi 4, mid is 4 and either lo or hi moves.
        // Rounding down would give 3 and, when that fits, repeat forever.
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (fitsWith(mid)) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    // The last probe may have been one that didn't fit, so the best cut is applied again before
    // text is returned.
    fitsWith(lo);
    return text;
}

bool PushNotificationSender::Enabled() const {
    std::lock_guard lock(settingsMutex_);
    return enabled_;
}

size_t PushNotificationSender::Queued() const {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

uint64_t PushNotificationSender::Dropped() const {
    std::lock_guard lock(queueMutex_);
    // Counts only notices pushed out by a full queue, not those left over at shutdown.
    return dropped_;
}

// Does no database or network work on the calling thread. The settings are copied under their own
// lock, which is released before the queue lock is taken.
void PushNotificationSender::SendToClientAsync(const std::string& mainDb, int64_t userId,
                                               std::string title, std::string body, std::string url,
                                               std::string type, nlohmann::json data) {
    if (userId <= 0) return;
    auto job = std::make_unique<PushJob>();
    uint64_t maxSize = 0;
    {
        std::lock_guard lock(settingsMutex_);
        if (!enabled_) return;
        job->config = config_;
        maxSize = maxQueueSize_;
    }
    job->db_path = mainDb;
    job->client_id = userId;
    job->title = std::move(title);
    job->body = std::move(body);
    job->url = std::move(url);
    job->type = std::move(type);
    job->data = std::move(data);

    // One task waits in worker_ for each notice in queue_. A notice that pushes out the oldest
    // takes over its task; any other posts a new one (never refused for room: queue_ holds at
    // most kMaxQueueLimit, the work queue's capacity).
    uint64_t droppedNow = 0;
    bool post = false;
    std::unique_ptr<PushJob> oldest;  // destroyed after the lock is released
    {
        std::lock_guard lock(queueMutex_);
        if (stop_) return;
        // Removes one notice for each one added. If the limit was lowered from 50 to 10 while 50
        // wait, the length stays at 50 until the worker brings it down.
        if (queue_.size() >= maxSize) {
            oldest = std::move(queue_.front());
            queue_.pop_front();
            droppedNow = ++dropped_;
        } else {
            post = true;
        }
        queue_.push_back(std::move(job));
    }
    // Posted outside queueMutex_, which RunNext takes as its first step.
    if (post && !worker_->TryPost([this] { RunNext(); })) {
        // Stopping: take back one notice, so that each waiting one still has its task.
        std::lock_guard lock(queueMutex_);
        if (!queue_.empty()) {
            oldest = std::move(queue_.back());
            queue_.pop_back();
        }
        return;
    }
    // Logs the 1st, 100th, 200th and so on, so that a queue that stays full doesn't flood the log.
    if (droppedNow == 1 || (droppedNow != 0 && droppedNow % 100 == 0)) {
        error_->warn(
            "PushNotificationSender queue full, oldest jobs dropped (total_dropped: {0}, "
            "max_queue_size: {1})",
            droppedNow, maxSize);
    }
}

// Uses the same query and filter as a delivery, so the answer matches what ProcessJob would find
// at that moment.
bool PushNotificationSender::HasSubscriptions(const std::string& mainDb, int64_t userId) const {
    if (!Enabled() || userId <= 0) return false;
    return !LoadSubscriptions(mainDb, userId).empty();
}

// Opens its own connection on each call, so it shares none between the worker and other callers. A
// database that can't be opened gives an empty list, which callers can't tell from a user without
// subscriptions.
std::vector<PushNotificationSender::Subscription> PushNotificationSender::LoadSubscriptions(
    const std::string& mainDb, int64_t userId) const {
    std::vector<Subscription> out;
    db::connection conn(db::dbms::sqlite, mainDb);
    if (!conn.is_ok()) {
        error_->warn("PushNotificationSender can't open database {0}", mainDb);
        return out;
    }
    db::query q(conn);
    q.prepare(kLoadSql);
    db::bind(q, userId);
    while (q.step()) {
        Subscription s{userId, q.get_string(0), q.get_string(1), q.get_string(2)};
        // Without an endpoint and both keys there is nowhere to send or no way to encrypt, so such
        // rows are skipped.
        if (!s.endpoint.empty() && !s.p256dh.empty() && !s.auth.empty())
            out.push_back(std::move(s));
    }
    // The loop ends on an error as well as on the last row; finish tells which. Rows read before
    // an error are still returned and used.
    if (auto r = q.finish(); !r)
        error_->warn("PushNotificationSender can't read subscriptions (client_id: {0}): {1}",
                     userId, r.message());
    return out;
}

// Matches client and endpoint together, so the user's other subscriptions stay. If the delete
// fails the row remains, and the next notice that gets an Expired answer tries again.
void PushNotificationSender::DeleteSubscription(const std::string& mainDb, int64_t userId,
                                                const std::string& endpoint) const {
    db::connection conn(db::dbms::sqlite, mainDb);
    if (!conn.is_ok()) return;
    if (auto r = db::exec(conn, kDeleteSql, userId, endpoint); !r) {
        error_->warn("PushNotificationSender can't remove a subscription (client_id: {0}): {1}",
                     userId, r.message());
    }
}

// The job leaves the queue before delivery starts, so a full queue can't drop it midway, and the
// lock isn't held while a push service is slow to answer.
void PushNotificationSender::RunNext() {
    std::unique_ptr<PushJob> job;
    {
        std::lock_guard lock(queueMutex_);
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
    }
    // An exception ends this notice only. SerialisePayload, for one, throws when a title isn't
    // valid UTF-8.
    try {
        ProcessJob(*job);
    } catch (const std::exception& e) {
        error_->warn("PushNotificationSender async task failed (client_id: {0}, error: {1})",
                     job->client_id, e.what());
    } catch (...) {
        error_->warn("PushNotificationSender async task failed (client_id: {0}, unknown error)",
                     job->client_id);
    }
}

// Subscriptions are read at delivery time, so one removed while the notice waited is no longer
// used. The payload is serialised once and then encrypted separately for each subscription.
void PushNotificationSender::ProcessJob(const PushJob& job) {
    const std::vector<Subscription> subscriptions = LoadSubscriptions(job.db_path, job.client_id);
    if (subscriptions.empty()) {
        system_->info("PushNotificationSender no subscriptions (client_id: {0})", job.client_id);
        return;
    }
    std::string hosts;
    for (const Subscription& s : subscriptions) {
        if (!hosts.empty()) hosts += ',';
        hosts += HostOf(s.endpoint);
    }
    system_->info(
        "PushNotificationSender sending (client_id: {0}, subscriptions: {1}, endpoint_hosts: {2})",
        job.client_id, subscriptions.size(), hosts);

    nlohmann::json payload = {{"title", job.title},
                              {"body", job.body},
                              {"url", job.url},
                              {"type", job.type},
                              {"client_id", job.client_id}};
    if (job.data.is_object()) {
        // Runs after the fixed fields are set, so a member of data wins over any of them, "title"
        // and "client_id" included.
        for (auto it = job.data.begin(); it != job.data.end(); ++it) payload[it.key()] = *it;
    }
    const std::string text = SerialisePayload(std::move(payload));
    if (text.empty()) {
        error_->warn("PushNotificationSender payload too large (client_id: {0})", job.client_id);
        return;
    }

    for (const Subscription& s : subscriptions) {
        const std::string host = HostOf(s.endpoint);
        // One result doesn't affect the rest: the loop goes on after a failure. A failed send
        // keeps its subscription, but this notice isn't tried again for it.
        switch (SendToSubscription(s, text, job.config)) {
            case SendResult::Expired:
                DeleteSubscription(job.db_path, job.client_id, s.endpoint);
                system_->info(
                    "PushNotificationSender expired subscription removed (client_id: {0}, "
                    "endpoint_host: {1})",
                    job.client_id, host);
                break;
            case SendResult::Failed:
                error_->warn(
                    "PushNotificationSender send failed (client_id: {0}, endpoint_host: "
                    "{1})",
                    job.client_id, host);
                break;
            case SendResult::Sent:
                break;
        }
    }
}

// Decodes the private key, derives the public key from it and signs a token for the endpoint's
// origin. Returns empty as soon as a step fails. publicKeyOut may be null; it is set before
// signing, so only the return value tells success.
std::string PushNotificationSender::BuildVapidAuthorization(std::string_view endpoint,
                                                            const SendConfig& config,
                                                            std::string* publicKeyOut) const {
    ParsedUrl url;
    if (!parse_url(endpoint, url)) return {};
    const auto privateText = DecodeConfiguredKey(config.vapid_private_key);
    if (!privateText) return {};
    const PushCrypto::Bytes privateKey(privateText->begin(), privateText->end());
    const PushCrypto::Bytes derived = PushCrypto::PublicKeyOf(privateKey);
    if (derived.empty()) return {};
    const std::string derivedRaw(derived.begin(), derived.end());
    const std::string derivedText = Common::Base64UrlEncode(derivedRaw);
    // A configured public key that is not Base64url cannot match either.
    const auto configured = DecodeConfiguredKey(config.vapid_public_key);
    // Compares decoded bytes, so padding or a different Base64 alphabet doesn't count as a
    // mismatch. A mismatch only warns: the derived key is sent in any case, since only that one
    // verifies the signature. An empty setting is no mismatch.
    if (!config.vapid_public_key.empty() && (!configured || *configured != derivedRaw)) {
        error_->warn(
            "PushNotificationSender VAPID public/private key mismatch; using public key derived "
            "from private key for JWT");
    }
    if (publicKeyOut) *publicKeyOut = derivedText;
    const std::string subject = PushCrypto::NormaliseSubject(config.subject, kDefaultSubject);
    // Seconds since the epoch, computed anew for each delivery: at 1700000000 the token expires at
    // 1700003600.
    const int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        kVapidLifetimeSec;
    system_->info(
        "PushNotificationSender VAPID claims (endpoint_host: {0}, aud: {1}, exp: {2}, sub: {3})",
        url.host, url.origin, exp, subject);
    const std::string token = PushCrypto::SignVapidToken(privateKey, url.origin, exp, subject);
    if (token.empty()) return {};
    // The "vapid" scheme: "t" carries the signed token, "k" the public key that the push service
    // checks it with.
    return "vapid t=" + token + ", k=" + derivedText;
}

}  // namespace Processor
