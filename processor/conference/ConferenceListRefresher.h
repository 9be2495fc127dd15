#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace Common {
class WorkQueue;
}

namespace Processor {

// Runs "resend every session its conference list" on a worker thread of its own, merging
// requests: a request made while a refresh waits is the same refresh; a request made while one
// runs queues exactly one more, which starts after it and so sees every change made before the
// request. Every client therefore ends with a list as recent as the last request, while the
// thread of a join, leave or edit never builds a list for every session itself.
//
// Request is safe from any thread and never blocks. The refresh runs on the worker, one at a
// time. Stop (or the destructor) waits for a running refresh and drops a waiting one; the
// owner stops the refresher before anything the refresh uses goes away.
class ConferenceListRefresher {
public:
    using Refresh = std::function<void()>;

    explicit ConferenceListRefresher(Refresh refresh);
    ~ConferenceListRefresher();
    ConferenceListRefresher(const ConferenceListRefresher&) = delete;
    ConferenceListRefresher& operator=(const ConferenceListRefresher&) = delete;

    void Request();
    void Stop();

private:
    Refresh refresh_;
    std::atomic<bool> waiting_{false};  // a refresh is queued and has not started yet
    std::unique_ptr<Common::WorkQueue> queue_;
};

}  // namespace Processor
