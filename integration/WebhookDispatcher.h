#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
}

namespace Integration {

struct Delivery;
struct DeliveryResult;

// The outbound side of the partner integration: a persistent queue of webhook deliveries in the
// integration database (table webhook_deliveries) and the threads that send them.
//
// One dispatcher thread claims due rows and hands each to a small pool of senders; a partner
// has at most one delivery in flight, so a partner whose server stalls ties up one sender for
// at most the attempt's time limits while the others keep going. Failed attempts are retried
// after growing delays; 4xx answers other than 408, 425 and 429 end a delivery at once.
//
// Rows left "sending" by a crash, a stop or an outcome that could not be stored are turned
// back into "retry" rows at Start and then periodically, skipping those in flight here.
//
// Threads: Start, Stop and the destructor on the owner's start-up and shutdown thread; Wake,
// Enqueue and ValidateUrl on any thread. Nothing of the dispatcher is locked during database
// work or network traffic.
class WebhookDispatcher {
public:
    // Sends one attempt; PostJson in production.
    using Sender = std::function<DeliveryResult(const Delivery&)>;

    struct Options {
        std::size_t senders = 4;
        // How long an idle dispatcher waits before it looks at the queue again.
        std::chrono::milliseconds idleWait{std::chrono::seconds(2)};
        // How often rows left "sending" (and not in flight) go back to "retry".
        std::chrono::milliseconds repairPeriod{std::chrono::seconds(60)};
        // Empty: PostJson under the configured address policy.
        Sender send;
    };

    WebhookDispatcher(std::shared_ptr<spdlog::logger> system,
                      std::shared_ptr<spdlog::logger> error);
    WebhookDispatcher(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error,
                      Options options);
    // Stops as Stop does.
    ~WebhookDispatcher();
    WebhookDispatcher(const WebhookDispatcher&) = delete;
    WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

    // Makes sure the queue's tables exist, repairs rows left "sending", purges finished rows
    // older than 30 days and starts the threads. False (logged) when the database cannot be
    // opened or a thread cannot start. A running dispatcher is stopped first.
    bool Start(const std::string& dbPath);
    // Starts as above with another idle wait (Options::idleWait), taken after the stop.
    bool Start(const std::string& dbPath, std::chrono::milliseconds idleWait);
    // Stops the dispatcher thread, lets the attempts in flight finish (each bounded by its time
    // limits) and joins every thread. Does nothing when not running; may be called repeatedly.
    void Stop();
    // An idle dispatcher looks at the queue at once.
    void Wake();
    // Queues one event (data: a JSON object) for the partner's enabled subscription. True also
    // when nothing needed queuing (no enabled subscription, the event already queued); false on
    // bad arguments, data that is not an object, a dispatcher never started or a database
    // failure.
    bool Enqueue(int64_t clientId, std::string_view eventType, std::string_view eventKey,
                 std::string_view data);

    // The rule for a subscription's URL: false with the refusal text when it may not be used.
    static bool ValidateUrl(std::string_view url, std::string& error);

private:
    void Loop();
    // Claims due rows for partners without one in flight and hands them to the senders, while
    // senders are free. How many were handed over.
    std::size_t DispatchDue();
    void Attempt(const Delivery& delivery);
    bool StoreOutcome(const Delivery& delivery, const DeliveryResult& result);
    void RepairStalled(bool atStart);

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    Options options_;
    std::string dbPath_;  // written by Start before the threads run, read-only afterwards

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;              // guarded by mutex_
    bool running_ = false;               // guarded by mutex_
    bool woken_ = false;                 // guarded by mutex_; a wake-up the dispatcher has not seen
    std::set<std::string> inFlightIds_;  // guarded by mutex_
    std::set<int64_t> inFlightClients_;  // guarded by mutex_
    std::thread thread_;
    std::unique_ptr<Common::WorkQueue> senders_;
};

}  // namespace Integration
