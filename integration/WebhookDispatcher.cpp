/*
 * Moves webhook rows through their states: Enqueue inserts "pending", DispatchDue claims a due row
 * as "sending", and StoreOutcome ends the attempt as "delivered", "retry" or "failed". Claims are
 * made only on the dispatcher thread, while Attempt and StoreOutcome run on the pool's threads,
 * each with a database connection of its own. The two in-flight sets under mutex_ tie the threads
 * together: they limit the work handed out and tell RepairStalled which "sending" rows are still
 * alive. A finished attempt clears its entries and wakes Loop, which then looks for the next due
 * row.
 */
#include "integration/WebhookDispatcher.h"

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/JsonParse.h"
#include "common/RunGuarded.h"
#include "common/SourceLog.h"
#include "common/WorkQueue.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/query.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "integration/PartnerStore.h"
#include "integration/WebhookDelivery.h"
#include "integration/WebhookTarget.h"

namespace Integration {

namespace {

// The lines that a source's requests trigger: a few per source and window.
Common::SourceLogThrottle& FailureLog() {
    // One throttle for the whole process, shared by all sender threads and by every dispatcher
    // instance.
    static Common::SourceLogThrottle throttle;
    return throttle;
}

// Delay before the next attempt, by the number of attempts made (1 to 5); the sixth failure
// is final.
constexpr std::array<int64_t, 5> kRetryDelays = {10, 30, 120, 600, 1800};
// The first attempt plus one for each entry of kRetryDelays; the two must be changed together. A
// delivery that keeps failing waits 10 + 30 + 120 + 600 + 1800 = 2560 seconds in total before its
// last attempt.
constexpr int32_t kMaxAttempts = 6;
// In seconds, and measured from created_at, not from the moment the delivery finished. Once a row
// is purged, its event key no longer counts as already queued.
constexpr int64_t kFinishedRowLifetime = 30 * 24 * 3600;
// Limits the error text both in last_error and in the log line.
constexpr size_t kStoredErrorBytes = 1000;
// Partners looked at per pass (the earliest due row of each with none in flight).
constexpr int kDueBatch = 64;

// Wall-clock seconds, because the values are stored in rows and compared again after a restart.
// Waits inside the process use steady_clock instead.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// For example, 86400 gives "1970-01-02T00:00:00Z": 20 characters and the terminator, well within
// the buffer.
std::string IsoUtc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The id depends only on its three inputs, so queuing the same event twice yields the same id and
// the second insert is ignored. The line breaks keep the fields apart: client 1 with type "2a" and
// client 12 with type "a" hash different texts. The first 16 of the 32 digest bytes become the 32
// hex digits.
std::string DeliveryId(int64_t clientId, std::string_view eventType, std::string_view eventKey) {
    std::string text = std::to_string(clientId);
    text.append("\n").append(eventType).append("\n").append(eventKey);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return "wh_" + Hex(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

// Called only for outcomes outside 2xx. A 404 is final on the first attempt; 429, 503, a redirect
// such as 302, or 0 for no response is tried again until attempts reaches 6.
bool IsFinal(int32_t status, int32_t attempts) {
    const bool refused =
        status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
    return refused || attempts >= kMaxAttempts;
}

// The earliest due delivery of each partner of an enabled subscription, for partners with no
// delivery in flight (busy: their client ids as a JSON array), earliest first, as the senders
// need them. One row per partner: however many rows one partner has due, every other partner
// with a due row gets its turn in the same pass.
bool ReadDue(db::connection& conn, const std::string& busy, std::vector<Delivery>& due) {
    db::query q(conn);
    // The inner select numbers each partner's due rows and the outer one keeps number 1, so the
    // limit counts partners, not rows: a partner with 500 due rows takes one of the 64 places. URL
    // and secret come from the join, so a retry uses the subscription as it is now. json_each lets
    // one bound parameter carry a list of any length.
    q.prepare(
        "select id, client_id, event_type, payload, attempts, url, secret from (select d.id, "
        "d.client_id, d.event_type, d.payload, d.attempts, s.url, s.secret, d.next_attempt_at, "
        "d.created_at, row_number() over (partition by d.client_id order by d.next_attempt_at, "
        "d.created_at, d.id) as turn from webhook_deliveries d join webhook_subscriptions s on "
        "s.client_id = d.client_id where d.status in ('pending', 'retry') and d.next_attempt_at "
        "<= ? and s.enabled != 0 and d.client_id not in (select value from json_each(?))) "
        "where turn = 1 order by next_attempt_at, created_at limit ?");
    db::bind(q, Now(), busy, kDueBatch);
    while (q.step()) {
        Delivery d;
        d.id = q.get_string(0);
        d.client_id = q.get_int64(1);
        d.event_type = q.get_string(2);
        d.payload = q.get_string(3);
        d.attempts = q.get_int32(4) + 1;  // counting the one about to be made
        d.url = q.get_string(5);
        d.secret = q.get_string(6);
        due.push_back(std::move(d));
    }
    // On false the caller drops the rows collected so far.
    return static_cast<bool>(q.finish());
}

}  // namespace

WebhookDispatcher::WebhookDispatcher(std::shared_ptr<spdlog::logger> system,
                                     std::shared_ptr<spdlog::logger> error)
    : WebhookDispatcher(std::move(system), std::move(error), Options{}) {}

WebhookDispatcher::WebhookDispatcher(std::shared_ptr<spdlog::logger> system,
                                     std::shared_ptr<spdlog::logger> error, Options options)
    : system_(std::move(system)), error_(std::move(error)), options_(std::move(options)) {
    // With 0 senders the capacity checks in DispatchDue would always hold and nothing would ever
    // be sent.
    if (options_.senders == 0) options_.senders = 1;
    if (!options_.send) {
        // The address policy is asked for again on every attempt, not fixed when the dispatcher is
        // built.
        options_.send = [](const Delivery& delivery) {
            DeliveryOptions how;
            how.policy = ConfiguredTargetPolicy();
            return PostJson(delivery, how);
        };
    }
}

// The thread must be joined before the members go away: it uses them, and destroying a joinable
// std::thread ends the process.
WebhookDispatcher::~WebhookDispatcher() { Stop(); }

bool WebhookDispatcher::ValidateUrl(std::string_view url, std::string& error) {
    // An empty refusal means the URL is accepted, so error is also cleared on success.
    error = WebhookTargetRefusal(url);
    return error.empty();
}

bool WebhookDispatcher::Start(const std::string& dbPath, std::chrono::milliseconds idleWait) {
    // Loop reads idleWait without the lock, so it may change only after the thread is joined. The
    // Stop inside the other Start then returns at once.
    Stop();
    options_.idleWait = idleWait;
    return Start(dbPath);
}

bool WebhookDispatcher::Start(const std::string& dbPath) {
    Stop();
    dbPath_ = dbPath;
    {
        db::connection conn(db::dbms::sqlite, dbPath_);
        if (!conn.is_ok()) {
            error_->error(
                "Cannot start integration webhook dispatcher: database unavailable (db: {0})",
                dbPath_);
            return false;
        }
        // The store's tables, so that the dispatcher can also run on a database of its own.
        if (std::string why; !EnsureSchema(conn, why)) {
            error_->error("Cannot start integration webhook dispatcher: {0} (db: {1})", why,
                          dbPath_);
            return false;
        }
        // Housekeeping: a failure leaves old rows behind and is only logged.
        if (auto r = db::exec(conn,
                              "delete from webhook_deliveries where status in ('delivered', "
                              "'failed', 'cancelled') and created_at < ?",
                              Now() - kFinishedRowLifetime);
            !r) {
            error_->warn("Cannot purge finished integration webhook deliveries: {0}", r.message());
        }
    }
    // Must come before the thread starts: nothing is in flight yet, so every "sending" row is a
    // leftover and may be made due without checking.
    RepairStalled(true);

    {
        // An earlier Stop leaves stopping_ set; without this reset the new Loop would end at once.
        std::lock_guard lock(mutex_);
        stopping_ = false;
        running_ = true;
        woken_ = false;
    }
    // Created before the thread, since the first pass of Loop may already post to it.
    senders_ =
        std::make_unique<Common::WorkQueue>("webhook senders", options_.senders, options_.senders);
    // std::thread throws when the system cannot create a thread. The pool is taken down here
    // because, with running_ false again, a later Stop returns before reaching it.
    try {
        thread_ = std::thread(
            [this] { Common::RunGuardedThread("WebhookDispatcher::Loop", [this] { Loop(); }); });
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        senders_->Stop(std::chrono::steady_clock::now());
        senders_.reset();
        error_->error("Cannot start integration webhook dispatcher thread: {0}", e.what());
        return false;
    }
    system_->info("Integration webhook dispatcher started (db: {0})", dbPath_);
    return true;
}

void WebhookDispatcher::Stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        stopping_ = true;
    }
    wake_.notify_all();
    // The dispatcher thread goes first: it posts to senders_, so the pool must outlive it.
    if (thread_.joinable()) thread_.join();
    // Only free senders are given work, so nothing waits: the attempts in flight finish.
    if (senders_) senders_->Stop(std::chrono::steady_clock::now());
    senders_.reset();
    // Taken only after the joins, because Loop and Attempt need mutex_ to finish; holding it while
    // joining would deadlock.
    std::lock_guard lock(mutex_);
    running_ = false;
    // No sender is left to remove an entry, and one left behind would keep its partner blocked
    // after the next Start.
    inFlightIds_.clear();
    inFlightClients_.clear();
}

void WebhookDispatcher::Wake() {
    {
        std::lock_guard lock(mutex_);
        // The flag outlasts the notification: if the dispatcher is in the middle of a pass, its
        // next wait sees woken_ and returns at once.
        woken_ = true;
    }
    wake_.notify_all();
}

void WebhookDispatcher::Loop() {
    auto nextRepair = std::chrono::steady_clock::now() + options_.repairPeriod;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            // Cleared before the queue is read, not after. A row committed during the pass sets
            // the flag again, so the wait below ends immediately instead of lasting the whole idle
            // time.
            woken_ = false;
        }
        if (std::chrono::steady_clock::now() >= nextRepair) {
            Common::RunGuarded("WebhookDispatcher::RepairStalled",
                               [this] { RepairStalled(false); });
            nextRepair = std::chrono::steady_clock::now() + options_.repairPeriod;
        }
        try {
            DispatchDue();
        } catch (const std::exception& e) {
            error_->warn("Integration webhook worker failed: {0}", e.what());
        }
        // Woken by Wake, Enqueue or a sender that finished (a partner and a sender are free).
        std::unique_lock lock(mutex_);
        // The shorter period wins so that a long idle wait cannot hold up the repair: 5 minutes
        // idle with a 60 second repair period waits 60 seconds. Nothing signals that a retry has
        // become due; this timeout finds it, so a retry can start up to one wait late.
        wake_.wait_for(lock, std::min(options_.idleWait, options_.repairPeriod),
                       [this] { return stopping_ || woken_; });
        if (stopping_) break;
    }
    system_->info("Integration webhook dispatcher stopped");
}

std::size_t WebhookDispatcher::DispatchDue() {
    {
        // With all senders busy there is no need to open the database; the next attempt to finish
        // wakes the loop.
        std::lock_guard lock(mutex_);
        if (inFlightIds_.size() >= options_.senders) return 0;
    }
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) return 0;

    // Clients 3 and 8 give "[3,8]", none gives "[]"; both are valid input for json_each in
    // ReadDue.
    std::string busy = "[";
    {
        std::lock_guard lock(mutex_);
        for (const int64_t client : inFlightClients_) {
            if (busy.size() > 1) busy += ',';
            busy += std::to_string(client);
        }
    }
    busy += ']';
    std::vector<Delivery> due;
    if (!ReadDue(conn, busy, due)) return 0;

    std::size_t handed = 0;
    for (Delivery& d : due) {
        {
            std::lock_guard lock(mutex_);
            // Checked again for each row, as this loop itself fills the senders. Other threads
            // only remove entries, so a free place seen here stays free.
            if (inFlightIds_.size() >= options_.senders) break;
            // One delivery per partner at a time: a stalled partner holds one sender only.
            if (inFlightClients_.count(d.client_id) != 0) continue;
            // Entered before the post: a quick attempt could otherwise remove its entries before
            // they were added, and the partner would stay blocked.
            inFlightIds_.insert(d.id);
            inFlightClients_.insert(d.client_id);
        }
        // Refers to d, so it may be called only until d is moved into the task below.
        auto release = [this, &d] {
            std::lock_guard lock(mutex_);
            inFlightIds_.erase(d.id);
            inFlightClients_.erase(d.client_id);
        };
        // The attempt is counted at the claim, before anything is sent, so one cut short by a
        // crash still uses up one of the six.
        if (auto r = db::exec(conn,
                              "update webhook_deliveries set status = 'sending', attempts = ? "
                              "where id = ? and status in ('pending', 'retry')",
                              d.attempts, d.id);
            !r) {
            release();
            error_->warn("Cannot claim integration webhook delivery (delivery_id: {0}, error: {1})",
                         d.id, r.message());
            break;
        }
        // Only a claim that changed the row is sent: a delivery cancelled or claimed since it
        // was read stays as it now is.
        if (const auto changed = db::scalar<int64_t>(conn, "select changes()");
            !changed.has_value() || *changed != 1) {
            release();
            continue;
        }
        // Copied because d is moved into the task even when TryPost then refuses it; release would
        // read an emptied id.
        const std::string id = d.id;
        const int64_t clientId = d.client_id;
        // The task owns its Delivery, since the vector due is gone once this function returns.
        if (!senders_->TryPost([this, d = std::move(d)] { Attempt(d); })) {
            // Not sent: the row stays "sending" until the repair makes it due again.
            std::lock_guard lock(mutex_);
            inFlightIds_.erase(id);
            inFlightClients_.erase(clientId);
            break;
        }
        ++handed;
    }
    return handed;
}

// Runs on a sender thread. If the send throws, StoreOutcome is skipped and the row stays "sending"
// until RepairStalled makes it due.
void WebhookDispatcher::Attempt(const Delivery& delivery) {
    DeliveryResult result;
    Common::RunGuarded("WebhookDispatcher::Attempt", [&] {
        result = options_.send(delivery);
        StoreOutcome(delivery, result);
    });
    {
        // Only after the outcome is stored: if the id left the set earlier, RepairStalled could
        // take the row for a stalled one and have it sent twice.
        std::lock_guard lock(mutex_);
        inFlightIds_.erase(delivery.id);
        inFlightClients_.erase(delivery.client_id);
        woken_ = true;
    }
    wake_.notify_all();
}

// False means that the row is still "sending"; the caller needs no further step, as the periodic
// repair picks such rows up.
bool WebhookDispatcher::StoreOutcome(const Delivery& d, const DeliveryResult& result) {
    db::connection conn(db::dbms::sqlite, dbPath_);
    const int64_t now = Now();
    if (result.status >= 200 && result.status <= 299) {
        // If this update fails, the repair has the payload sent again although the partner
        // accepted it. The delivery id is unchanged, so the partner can recognise the repeat.
        if (auto r = db::exec(conn,
                              "update webhook_deliveries set status = 'delivered', last_status = "
                              "?, last_error = '', delivered_at = ? where id = ?",
                              result.status, now, d.id);
            !r) {
            error_->error(
                "Cannot persist successful integration webhook delivery (delivery_id: {0}, "
                "error: {1})",
                d.id, r.message());
            return false;
        }
        system_->info(
            "Integration webhook delivered (delivery_id: {0}, event: {1}, client_id: {2}, status: "
            "{3}, attempts: {4})",
            d.id, d.event_type, d.client_id, result.status, d.attempts);
        return true;
    }
    const bool final = IsFinal(result.status, d.attempts);
    const std::string error = result.error.substr(0, kStoredErrorBytes);
    // After attempt 1 the index is 0 and the wait 10 seconds; after attempt 5 it is 4 and the wait
    // 1800. The clamp keeps the index inside the array whatever count the row holds.
    db::result r = final ? db::exec(conn,
                                    "update webhook_deliveries set status = 'failed', last_status "
                                    "= ?, last_error = ? where id = ?",
                                    result.status, error, d.id)
                         : db::exec(conn,
                                    "update webhook_deliveries set status = 'retry', "
                                    "next_attempt_at = ?, last_status = ?, last_error = ? where "
                                    "id = ?",
                                    now + kRetryDelays[std::clamp(d.attempts, 1, 5) - 1],
                                    result.status, error, d.id);
    if (!r) {
        error_->error(
            "Cannot persist failed integration webhook delivery (delivery_id: {0}, "
            "error: {1})",
            d.id, r.message());
        return false;
    }
    // Throttled by client id, so one partner that keeps failing does not use up the log lines of
    // the others.
    Common::LogFromSource(
        FailureLog(), static_cast<uint64_t>(d.client_id), *error_, spdlog::level::warn,
        "Integration webhook delivery failed (delivery_id: {0}, event: {1}, client_id: {2}, "
        "status: {3}, attempts: {4}, final: {5}, error: {6})",
        d.id, d.event_type, d.client_id, result.status, d.attempts, final ? "Y" : "N",
        error.empty() ? std::string("-") : error);
    return true;
}

void WebhookDispatcher::RepairStalled(bool atStart) {
    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) return;
    const int64_t now = Now();
    if (atStart) {
        if (auto r = db::exec(conn,
                              "update webhook_deliveries set status = 'retry', next_attempt_at = "
                              "? where status = 'sending'",
                              now);
            !r) {
            error_->warn("Cannot make interrupted integration webhook deliveries due: {0}",
                         r.message());
        }
        return;
    }
    // Later, rows in flight here are "sending" for good reason.
    std::vector<std::string> stalled;
    {
        // The ids are collected and the query closed before any row is updated.
        db::query q(conn);
        q.prepare("select id from webhook_deliveries where status = 'sending'");
        while (q.step()) stalled.push_back(q.get_string(0));
        if (auto r = q.finish(); !r) return;
    }
    for (const std::string& id : stalled) {
        {
            std::lock_guard lock(mutex_);
            // Claims are made on this same thread, so an id missing from the set cannot become a
            // live attempt before the update below.
            if (inFlightIds_.count(id) != 0) continue;
        }
        // The status is tested again because an attempt may have stored its outcome and left the
        // set since the ids were read; such a row must keep its new state.
        if (db::exec(conn,
                     "update webhook_deliveries set status = 'retry', next_attempt_at = ? where "
                     "id = ? and status = 'sending'",
                     now, id)) {
            error_->warn(
                "Integration webhook delivery left sending is due again (delivery_id: {0})", id);
        }
    }
}

bool WebhookDispatcher::Enqueue(int64_t clientId, std::string_view eventType,
                                std::string_view eventKey, std::string_view data) {
    if (clientId <= 0 || eventType.empty() || eventKey.empty() || dbPath_.empty()) return false;
    nlohmann::json parsed;
    if (!Common::ParseJson(data, parsed) || !parsed.is_object()) return false;

    db::connection conn(db::dbms::sqlite, dbPath_);
    if (!conn.is_ok()) return false;
    const auto subscribed = db::scalar<int>(
        conn, "select 1 from webhook_subscriptions where client_id = ? and enabled != 0", clientId);
    // Two different negatives: a failed query is an error, while a query without a row means no
    // enabled subscription, which counts as success.
    if (!subscribed) return false;
    if (!subscribed.has_value()) return true;

    const int64_t now = Now();
    const std::string id = DeliveryId(clientId, eventType, eventKey);
    // The envelope is built once and stored as text, so every retry sends and signs the same
    // bytes, with created_at as the time of queuing.
    nlohmann::json envelope = nlohmann::json::object();
    envelope["id"] = id;
    envelope["type"] = std::string(eventType);
    envelope["created_at"] = IsoUtc(now);
    envelope["data"] = std::move(parsed);
    const std::string payload = envelope.dump();

    int64_t added = 0;
    {
        db::transaction tx(conn);
        if (auto r = tx.start(); !r) {
            error_->warn("Cannot enqueue integration webhook (delivery_id: {0}, error: {1})", id,
                         r.message());
            return false;
        }
        // next_attempt_at is the current time, so the row is due at once. A row that already
        // exists is left untouched, whatever its status.
        if (auto r = db::exec(conn,
                              "insert or ignore into webhook_deliveries(id, client_id, "
                              "event_type, event_key, payload, status, attempts, next_attempt_at, "
                              "created_at) values (?, ?, ?, ?, ?, 'pending', 0, ?, ?)",
                              id, clientId, eventType, eventKey, payload, now, now);
            !r) {
            error_->warn("Cannot enqueue integration webhook (delivery_id: {0}, error: {1})", id,
                         r.message());
            return false;  // the transaction rolls back
        }
        // 1 for a new row, 0 when the event was already queued; only the log line below depends on
        // it.
        const auto changes = db::scalar<int64_t>(conn, "select changes()");
        added = changes.has_value() ? *changes : 0;
        if (auto r = tx.commit(); !r) {
            error_->warn("Cannot enqueue integration webhook (delivery_id: {0}, error: {1})", id,
                         r.message());
            return false;
        }
    }
    if (added > 0) {
        system_->info("Integration webhook queued (delivery_id: {0}, event: {1}, client_id: {2})",
                      id, eventType, clientId);
    }
    // After the commit, because the dispatcher reads through its own connection and would not see
    // the row earlier.
    Wake();
    return true;
}

}  // namespace Integration
