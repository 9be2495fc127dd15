/*
 * Tasks pass from TryPost through one bounded deque to the workers, which loop in Work until told
 * to exit. Shutdown has two steps: stopping_ closes the entrance while workers go on taking tasks,
 * then stopped_ lets them leave. Both flags and the deque change only under mutex_.
 */
#include "common/WorkQueue.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "common/Logger.h"
#include "common/RunGuarded.h"

namespace Common {

namespace {

constexpr std::size_t kThreadNameMax = 15;  // Linux thread names, without the terminator

}  // namespace

WorkQueue::WorkQueue(std::string name, std::size_t threads, std::size_t capacity)
    : name_(std::move(name)),
      taskLabel_("WorkQueue " + name_ + " task"),
      capacity_(capacity),
      system_(GetLogger(kSystemLogger)),
      error_(GetLogger(kErrorLogger)) {
    const std::size_t wanted = threads < 1 ? 1 : threads;
    workers_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            // A worker may run before the constructor ends; this works because workers_ is
            // declared last, so the members Work uses are already initialised.
            workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error& e) {
            // Fewer workers only make the queue slower; none at all makes it refuse everything.
            error_->error("WorkQueue {0}: only {1} of {2} threads started: {3}", name_, i, wanted,
                          e.what());
            break;
        }
    }
    started_ = workers_.size();
    if (workers_.empty()) {
        std::lock_guard lock(mutex_);
        // With both flags set TryPost refuses every task, and Stop returns 0 because workers_ is
        // empty.
        stopping_ = stopped_ = true;
        return;
    }
    system_->info("WorkQueue {0} started ({1} threads, at most {2} waiting tasks)", name_,
                  workers_.size(), capacity_);
}

WorkQueue::~WorkQueue() { Stop(std::chrono::steady_clock::now()); }

bool WorkQueue::TryPost(Task task) {
    if (!task) return false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || tasks_.size() >= capacity_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

std::size_t WorkQueue::Stop(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard stopLock(stopMutex_);
    std::deque<Task> dropped;
    {
        std::unique_lock lock(mutex_);
        if (workers_.empty()) return 0;  // never started, or stopped before
        stopping_ = true;
        // An empty deque means that the last task was taken, not that it finished; the joins below
        // wait for running ones.
        drained_.wait_until(lock, deadline, [this] { return tasks_.empty(); });
        // Taken under the same lock that sets stopped_, so a worker waking afterwards finds no
        // task and exits.
        dropped.swap(tasks_);
        stopped_ = true;
    }
    wake_.notify_all();
    // Joined with mutex_ released, since each worker needs it to see stopped_ and return.
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    const std::size_t count = dropped.size();
    dropped.clear();  // destroyed unrun, with no worker left that could still be using them
    if (count > 0) {
        error_->error("WorkQueue {0}: {1} waiting tasks dropped at stop", name_, count);
    }
    system_->info("WorkQueue {0} stopped", name_);
    return count;
}

void WorkQueue::Work() {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, kThreadNameMax).c_str());
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopped, and Stop took what was left
            task = std::move(tasks_.front());
            tasks_.pop_front();
            if (stopping_ && tasks_.empty()) drained_.notify_all();
        }
        // Runs without mutex_, so a long task holds up neither TryPost nor the other workers.
        RunGuarded(taskLabel_, task);
        task = nullptr;  // whatever the task holds goes here, on its worker
    }
}

}  // namespace Common
