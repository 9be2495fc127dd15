#include "processor/core/VendorService.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/Config.h"
#include "common/Logger.h"
#include "transport/http/HTTPClient.h"

namespace Processor {
namespace {

constexpr int kDefaultTimeoutSec = 10;
constexpr int kMaxTimeoutSec = 120;
// How long the core's end waits for queued notices (the removal notice among them).
constexpr std::chrono::seconds kShutdownGrace{3};
// Notices pile up only when the service is slow; beyond this many the oldest are dropped.
constexpr size_t kMaxQueued = 16;

struct Job {
    bool updateCheck = false;
    std::string target;
    std::string body;
};

std::string CheckedAddress(const std::string& address, const char* key) {
    if (address.empty()) return {};
    const bool https = address.rfind("https://", 0) == 0 && address.size() > 8;
    const bool clean = std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    if (https && clean) return address;
    Common::GetLogger(Common::kErrorLogger)
        ->warn("VendorService :: {0} is not an https:// address; the service is not used", key);
    return {};
}

// One exchange with a fresh client: verified TLS, every step bounded by the time limit.
std::string Exchange(const VendorService::Config& config, const std::string& base,
                     std::string_view method, std::string_view target, std::string_view body) {
    Transport::HTTPClientOptions options;
    options.verifyPeer = true;
    options.trustStoreFile = config.caFile;
    options.resolveTimeout = config.timeout;
    options.connectTimeout = config.timeout;
    options.handshakeTimeout = config.timeout;
    options.ioTimeout = config.timeout;
    // Failures are not reported: a failed exchange gives an empty reply, which callers handle.
    Transport::HTTPClient client(Transport::ProxyConfig{}, {}, options);
    client.Connect(base);
    return client.Request(target, method, body);
}

}  // namespace

struct VendorService::State : std::enable_shared_from_this<VendorService::State> {
    Config config;
    std::atomic<bool> hasUpdates{false};
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Job> jobs;  // guarded by mutex
    bool busy = false;     // guarded by mutex
    bool stop = false;     // guarded by mutex
    bool started = false;  // guarded by mutex

    // The sender thread; it holds the state, so it may outlive the service object.
    static void Run(std::shared_ptr<State> self) {
        std::unique_lock lock(self->mutex);
        while (true) {
            self->changed.wait(lock, [&] { return self->stop || !self->jobs.empty(); });
            if (self->stop) break;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            self->busy = true;
            lock.unlock();
            const std::string reply =
                Exchange(self->config, self->config.webURL, job.updateCheck ? "GET" : "POST",
                         job.target, job.body);
            if (job.updateCheck) self->hasUpdates = reply.find("HASUPD") != std::string::npos;
            lock.lock();
            self->busy = false;
            self->changed.notify_all();
        }
        self->busy = false;
        self->changed.notify_all();
    }

    void Queue(Job job) {
        {
            std::lock_guard lock(mutex);
            if (stop) return;
            if (jobs.size() >= kMaxQueued) jobs.pop_front();
            jobs.push_back(std::move(job));
            if (!started) {
                started = true;
                std::thread(&State::Run, shared_from_this()).detach();
            }
        }
        changed.notify_all();
    }
};

VendorService::Config VendorService::FromSettings() {
    Config config;
    config.webURL = CheckedAddress(
        Common::GetEnvConfigString("MV_VENDOR_WEB_SERVICE", "Update", "VendorWebService", ""),
        "VendorWebService");
    config.apiURL = CheckedAddress(
        Common::GetEnvConfigString("MV_VENDOR_API_SERVICE", "Update", "VendorApiService", ""),
        "VendorApiService");
    config.caFile = Common::GetEnvConfigString("MV_VENDOR_CA_FILE", "Update", "VendorCAFile", "");
    int seconds = Common::GetEnvConfigInt("MV_VENDOR_TIMEOUT_SEC", "Update", "VendorTimeoutSec",
                                          kDefaultTimeoutSec);
    if (seconds < 1 || seconds > kMaxTimeoutSec) seconds = kDefaultTimeoutSec;
    config.timeout = std::chrono::seconds(seconds);
    return config;
}

VendorService::VendorService(Config config) : state_(std::make_shared<State>()) {
    state_->config = std::move(config);
}

VendorService::~VendorService() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, kShutdownGrace,
                             [&] { return state_->jobs.empty() && !state_->busy; });
    state_->stop = true;
    state_->jobs.clear();
    state_->changed.notify_all();
}

bool VendorService::HasWebService() const { return !state_->config.webURL.empty(); }
bool VendorService::HasApiService() const { return !state_->config.apiURL.empty(); }

void VendorService::PostNotice(std::string target, std::string body) {
    if (!HasWebService()) return;
    state_->Queue(Job{false, std::move(target), std::move(body)});
}

void VendorService::PostUpdateCheck(std::string target) {
    if (!HasWebService()) return;
    state_->Queue(Job{true, std::move(target), {}});
}

std::string VendorService::FetchFromApi(std::string_view target) const {
    if (!HasApiService()) return {};
    return Exchange(state_->config, state_->config.apiURL, "GET", target, {});
}

bool VendorService::HasUpdates() const { return state_->hasUpdates; }
void VendorService::SetHasUpdates(bool value) { state_->hasUpdates = value; }

std::string VendorService::DownloadPageURL() const {
    return HasWebService() ? state_->config.webURL + "/server/download/" : std::string();
}

bool VendorService::WaitIdle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit,
                                    [&] { return state_->jobs.empty() && !state_->busy; });
}

}  // namespace Processor
