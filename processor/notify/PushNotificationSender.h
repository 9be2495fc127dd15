#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}

namespace Processor {

// Web Push notifications to browsers (aes128gcm payloads, VAPID authorisation). Owned by the
// core, which calls Configure at start and after the settings are saved. Notices queue in a
// bounded queue (the oldest goes when it is full) served by one Common::WorkQueue worker, which
// delivers them one at a time to every granted subscription of the user in main.db's
// push_subscriptions. At destruction the queue is drained until a deadline, as mail is; what
// still waits then is dropped with one log line. Nothing is reported back to the callers; every
// failure is a log line.
class PushNotificationSender {
public:
    // The settings a job was queued with.
    struct SendConfig {
        int32_t ttl = 3600;
        std::string subject;
        std::string vapid_private_key;
        std::string vapid_public_key;
        bool allow_loopback = false;  // tests only: loopback push services are accepted
    };
    struct Subscription {
        int64_t client_id = 0;
        std::string endpoint;
        std::string p256dh;
        std::string auth;
    };
    enum class SendResult { Sent = 0, Expired = 1, Failed = 2 };

    // How long the destructor keeps delivering queued notices before it drops the rest.
    static constexpr int kStopDrainSeconds = 5;

    // The subject used when the configured one names no contact.
    static constexpr std::string_view kDefaultSubject = "mailto:admin@example.com";

    PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                           std::shared_ptr<spdlog::logger> error);
    // Refuses new notices, delivers the queued ones until kStopDrainSeconds have passed, drops
    // the rest, lets a delivery in progress end and joins the worker.
    ~PushNotificationSender();
    PushNotificationSender(const PushNotificationSender&) = delete;
    PushNotificationSender& operator=(const PushNotificationSender&) = delete;

    // Reloads section Push of the settings; push stays off without a VAPID private key.
    void Configure();
    bool Enabled() const;

    // Queues one notice for the user and returns at once; any thread. Dropped without a word
    // when push is off or userId is not above 0. `data`, when an object, adds its members to
    // the payload (replacing those of the same name).
    void SendToClientAsync(const std::string& mainDb, int64_t userId, std::string title,
                           std::string body, std::string url, std::string type,
                           nlohmann::json data);

    // Whether push is on and the user has a deliverable subscription; reads main.db on the
    // calling thread.
    bool HasSubscriptions(const std::string& mainDb, int64_t userId) const;

    // One delivery of an already serialised payload, on the calling thread (the worker, tests
    // and the benchmark). Every network stage has its own time limit.
    SendResult SendToSubscription(const Subscription& subscription, std::string_view payload,
                                  const SendConfig& config) const;

    // The "Authorization" value for a delivery to endpoint, and the public key text in use;
    // empty when the key is unusable.
    std::string BuildVapidAuthorization(std::string_view endpoint, const SendConfig& config,
                                        std::string* publicKeyOut) const;

    // The payload as compact JSON, with "body" shortened on a character boundary (and "..."
    // added) until the text fits one aes128gcm record of a push service; empty when even an
    // empty body does not fit. Throws on text that is not UTF-8.
    static std::string SerialisePayload(nlohmann::json payload);

    // Notices that wait, and that were dropped because the queue was full.
    size_t Queued() const;
    uint64_t Dropped() const;

private:
    struct PushJob;

    std::vector<Subscription> LoadSubscriptions(const std::string& mainDb, int64_t userId) const;
    void DeleteSubscription(const std::string& mainDb, int64_t userId,
                            const std::string& endpoint) const;
    // On the worker: takes the oldest waiting notice and delivers it.
    void RunNext();
    void ProcessJob(const PushJob& job);

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;

    mutable std::mutex settingsMutex_;
    bool enabled_ = false;          // guarded by settingsMutex_
    SendConfig config_;             // guarded by settingsMutex_
    uint64_t maxQueueSize_ = 4096;  // guarded by settingsMutex_

    // The notices themselves wait here, so that a full queue can drop its oldest; the work
    // queue holds one task per waiting notice (each takes whichever is oldest when it runs).
    mutable std::mutex queueMutex_;
    std::deque<std::unique_ptr<PushJob>> queue_;  // guarded by queueMutex_; oldest first
    uint64_t dropped_ = 0;                        // guarded by queueMutex_
    bool stop_ = false;                           // guarded by queueMutex_

    std::unique_ptr<Common::WorkQueue> worker_;  // last: starts after every member above exists
};

}  // namespace Processor
