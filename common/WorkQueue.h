#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace Common {

// A fixed set of worker threads that run posted tasks in the order they were posted, for work
// that must not run on the thread that asks for it (password checks, mail, push and webhook
// calls). Bounded: at most `capacity` tasks wait, and a full queue refuses at once instead of
// blocking the caller or growing. Joinable: Stop drains what waits until a deadline, drops the
// rest and joins the threads, so the owner stops it before the objects its tasks use go away.
//
// Threads: TryPost and Stop may be called from any thread; Stop never from one of the queue's
// own tasks (it joins the thread running it). Tasks run on the workers, several at once when
// there are several workers. Each runs inside RunGuarded: a task that throws is logged on the
// "Error" logger and its worker goes on with the next.
//
// Ownership: a task belongs to the queue from a successful TryPost until it has run or was
// dropped, and is destroyed on the thread that ran it, or for a dropped one on the thread
// calling Stop, after the workers were joined. A task refused by TryPost is destroyed without
// being run before the caller's next statement. So a task may carry a guard whose destructor
// answers for it when it never runs.
class WorkQueue {
public:
    using Task = std::function<void()>;

    // Starts `threads` workers (at least one). `name` names the queue in its log lines and its
    // threads. Should no thread start, that is logged and the queue refuses every task.
    WorkQueue(std::string name, std::size_t threads, std::size_t capacity);
    // Stop with a deadline of now: waiting tasks are dropped, running ones are waited for.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues the task for a worker; never blocks. False, and the task is not run, when
    // `capacity` tasks are waiting already, when Stop was called, or when the task is empty.
    bool TryPost(Task task);

    // Refuses new tasks, lets the workers take waiting tasks until `deadline`, then drops those
    // still waiting (one "Error" line with their count), waits for the tasks that are running
    // and joins the workers. Returns how many were dropped; later calls return 0.
    std::size_t Stop(std::chrono::steady_clock::time_point deadline);

    // Workers that were started.
    std::size_t Threads() const { return started_; }

private:
    void Work();

    const std::string name_;
    const std::string taskLabel_;  // what RunGuarded names when a task throws
    const std::size_t capacity_;
    std::size_t started_ = 0;  // set by the constructor
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;

    std::mutex stopMutex_;  // one Stop at a time; taken before mutex_
    std::mutex mutex_;
    std::condition_variable wake_;     // a task was posted, or the workers must exit
    std::condition_variable drained_;  // the last waiting task was taken
    std::deque<Task> tasks_;           // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_; TryPost refuses from here on
    bool stopped_ = false;             // guarded by mutex_; workers exit when idle
    // Filled by the constructor, emptied by the Stop that joins them.
    std::vector<std::thread> workers_;
};

}  // namespace Common
