#include "processor/conference/ConferenceListRefresher.h"

#include <chrono>

#include "common/WorkQueue.h"

namespace Processor {
namespace {

// One queued refresh and one running: more never wait, since requests merge.
constexpr std::size_t kQueueCapacity = 2;

}  // namespace

ConferenceListRefresher::ConferenceListRefresher(Refresh refresh)
    : refresh_(std::move(refresh)),
      queue_(std::make_unique<Common::WorkQueue>("conference-lists", 1, kQueueCapacity)) {}

ConferenceListRefresher::~ConferenceListRefresher() { Stop(); }

void ConferenceListRefresher::Request() {
    if (waiting_.exchange(true)) return;  // the waiting refresh will see this change too
    const bool posted = queue_->TryPost([this] {
        // Cleared before the work starts: a change made from here on queues another refresh.
        waiting_ = false;
        refresh_();
    });
    if (!posted) waiting_ = false;  // stopped
}

void ConferenceListRefresher::Stop() { queue_->Stop(std::chrono::steady_clock::now()); }

}  // namespace Processor
