#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace Http {

class SendBudget;

// The outgoing messages of one WebSocket session: what is queued and in which order, how the
// messages queued behind a write leave together in batches, when the reader counts as a slow
// consumer, the notices that only the latest of counts, and how the close frame is ordered after
// what was queued before it. It knows nothing of sockets: the session runs each Step it returns
// on its stream (frames the message, starts the write, arms the hold timer) and reports every
// finished write back through OnWritten.
//
// What a session holds queued beyond SendBudget::kOwnBytes draws on a budget shared by every
// session (SendBudget::Shared unless another is given).
//
// Threads: Push and BeginClosing may be called from any thread, and messages pushed by one
// thread keep that order; everything else runs on the session's I/O thread, the only one that
// starts writes. The mutex guards what Push touches.
class WsWriteQueue {
public:
    using Clock = std::chrono::steady_clock;

    // While it lives, the thread that made it is the I/O thread inside a call into the core
    // (the read loop's dispatch): what it pushes is pumped at once, so that a reply starts
    // leaving while the call still runs, behind what other threads pushed before it. Pushes from
    // elsewhere, this thread's outside the scope included, ask for a pump to be posted.
    class InlineScope {
    public:
        explicit InlineScope(WsWriteQueue& queue) : queue_(queue) {
            queue_.inlineThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~InlineScope() { queue_.inlineThread_.store({}, std::memory_order_relaxed); }
        InlineScope(const InlineScope&) = delete;
        InlineScope& operator=(const InlineScope&) = delete;

    private:
        WsWriteQueue& queue_;
    };

    // What a notice is the latest of (IWSSession::write_latest): a notice of the same kind and
    // subject still waiting is dropped for a newer one.
    struct NoticeKey {
        std::uint32_t kind = 0;
        std::int64_t subject = 0;
        bool operator==(const NoticeKey&) const = default;
    };

    // What the session does next with its stream.
    struct Step {
        enum class Do : std::uint8_t {
            nothing,
            write,    // write `frame` as one message; OnWritten follows its completion
            hold,     // only notices wait: call HoldEnded after kWsNoticeHold
            discard,  // forget bytes gathered for a batch: nothing more can be written
        };
        Do what = Do::nothing;
        // write: the message; its bytes stay in place until the write's OnWritten.
        std::string_view frame;
        bool text = false;    // write: a text frame (the message starts with '{'), else binary
        bool gather = false;  // write: the first of a batch of several; keep the frames until last
        bool last = false;    // write: the last of its batch; it carries the batch to the socket
        // The close frame may start now (MarkCloseFrameStarted): a close was asked for, all
        // that was queued before it has been written, and the connection was not torn down.
        bool close = false;
    };

    // What Push did with a message.
    enum class Outcome : std::uint8_t {
        queued,     // a write under way, a pump already posted or the end of a hold sends it
        post_pump,  // the caller posts one Pumped call to the I/O thread (KickLost if it cannot)
        refused,    // a slow consumer: the message is dropped, and the queue is closing now
        discarded,  // the queue was closing already: dropped silently
    };
    struct Pushed {
        Outcome outcome = Outcome::queued;
        // refused: this push made the queue close, so the session is torn down by its caller
        // (another thread that closed it first takes care of the connection).
        bool tear_down = false;
        Step step;  // pushed inside an InlineScope: what to do at once
    };

    // What is waiting (dropped notices not counted), for tests and statistics.
    struct Pending {
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;  // including the batch's messages framed but not yet sent
        std::size_t entries = 0;  // entries held, dropped notices not yet cleared out included
    };

    // budget: what the queue draws on beyond SendBudget::kOwnBytes (SendBudget::Shared when
    // null); it must outlive the queue.
    explicit WsWriteQueue(SendBudget* budget = nullptr);
    ~WsWriteQueue();
    WsWriteQueue(const WsWriteQueue&) = delete;
    WsWriteQueue& operator=(const WsWriteQueue&) = delete;

    // The peer's address: the refusal lines of this queue share its budget of lines. Set before
    // the first Push; without one, every refusal is logged.
    void SetPeerAddress(std::string address) { peerAddress_ = std::move(address); }

    // Queues a message (a notice when key is set), unless the queue is closing or the message
    // breaks the slow-consumer rule: over kWsMaxPendingMessages or kWsMaxPendingBytes with it,
    // more than kWsSlowConsumerBytes queued for kWsSlowConsumerTime already, or past the send
    // budget and the queue's share of it; a refusal is logged on "Error". Inside an InlineScope
    // the caller runs the returned step.
    Pushed Push(std::string&& message, std::optional<NoticeKey> key, Clock::time_point now);

    // No message is taken from now on. True for the call that made the queue closing.
    bool BeginClosing() { return !closing_.exchange(true); }
    bool Closing() const { return closing_.load(); }

    // The rest on the I/O thread alone.

    // The pump that Push asked for runs.
    Step Pumped(Clock::time_point now);
    // The pump that Push asked for could not be posted: the next Push asks again.
    void KickLost();
    // The notices' hold ended: they leave, with whatever waits, without waiting for more.
    Step HoldEnded(Clock::time_point now);
    // The write of the last step ended; on failure everything queued is dropped.
    Step OnWritten(bool ok, Clock::time_point now);

    // A close was asked for. False once aborted: nothing is left to close.
    bool AskClose() {
        closeRequested_ = true;
        return !aborted_;
    }
    // After AskClose, while the stream can still write: what is queued leaves first, notices
    // without their hold. The step's close is set when nothing waits and the close frame may go
    // at once; else the OnWritten that empties the queue sets it.
    Step FlushForClose(Clock::time_point now);
    // The close frame is on its way: nothing can follow it, and what is still queued is dropped.
    void MarkCloseFrameStarted() { closeFrameStarted_ = true; }
    bool CloseFrameStarted() const { return closeFrameStarted_; }
    // True when a close frame may go now without overtaking a message: none has gone yet and
    // nothing is queued.
    bool CloseFrameMayStart();
    // The connection is torn down: nothing more is written, and the next pump or write
    // completion drops what is queued.
    void Abort() { aborted_ = true; }
    bool Aborted() const { return aborted_; }

    Pending Waiting() const;
    // Since when the write under way (a whole batch) started; none while no write is under way.
    // A write that makes no progress for long shows here.
    std::optional<Clock::time_point> WritingSince() const;
    // The bytes this queue draws on the send budget now.
    std::uint64_t Drawn() const;

    // The progress deadline of the write under way: a write of which the peer takes nothing for
    // kWsWriteStallTime ends the session as a slow consumer, whether or not more is queued and
    // whatever the peer sends meanwhile. The session watches with a timer while writes go on,
    // looking every half of kWsWriteStallTime, so a stall is noticed within one and a half of it.
    enum class WriteWatch : std::uint8_t {
        idle,     // no write under way (or the connection is torn down): stop looking
        watch,    // look again later
        stalled,  // nothing taken for kWsWriteStallTime: end the session as a slow consumer
    };
    // A write started: true when nothing watched the writes yet, and the caller arms its watch
    // (the first look after half of kWsWriteStallTime); the watch begins from `taken`, the bytes
    // the socket has taken in all so far.
    bool WatchWrite(std::uint64_t taken, Clock::time_point now);
    // A look at the write under way, `taken` as for WatchWrite: bytes taken since the last look
    // are progress, and the quiet stretch begins again. After idle, the next write watches anew.
    WriteWatch LookAtWrite(std::uint64_t taken, Clock::time_point now);

private:
    struct NoticeKeyHash {
        std::size_t operator()(const NoticeKey& k) const noexcept {
            return std::hash<std::int64_t>{}(k.subject) ^ (std::size_t{k.kind} << 1);
        }
    };
    struct Entry {
        std::string data;
        std::uint64_t seq = 0;         // ascending along the queue
        std::optional<NoticeKey> key;  // set for a notice
        bool live = true;              // false: dropped for a later notice, skipped unwritten
    };

    // The rest runs under mutex_.
    // The bytes to draw on the send budget for `size` more queued; false when refused.
    bool DrawLocked(std::uint64_t size);
    void TakeBytesLocked(std::uint64_t size, Clock::time_point now);
    void GiveBytesLocked(std::uint64_t size);
    void DropNoticeLocked(const NoticeKey& key);
    void CompactLocked();
    // Starts the next write unless one is under way or only notices wait for their hold; after
    // an abort or the close frame it drops what is queued.
    Step PumpLocked(Clock::time_point now);
    Step StartBatchLocked(Clock::time_point now);
    void MarkStartedLocked(Entry& e);
    Step WriteFrontLocked();
    Step ClearLocked();

    mutable std::mutex mutex_;
    // Oldest first; while writing_, the front one is being written. Every thread appends here in
    // call order, and only the I/O thread starts writes (the pump).
    std::deque<Entry> items_;            // guarded by mutex_
    std::uint64_t nextSeq_ = 0;          // guarded by mutex_
    std::uint64_t pendingMessages_ = 0;  // live entries; guarded by mutex_
    std::uint64_t pendingBytes_ = 0;     // guarded by mutex_
    std::uint64_t plainWaiting_ = 0;     // live entries not notices nor started; guarded by mutex_
    std::uint64_t dropped_ = 0;          // entries that are not live; guarded by mutex_
    // The seq of the waiting notice of each kind and subject; guarded by mutex_.
    std::unordered_map<NoticeKey, std::uint64_t, NoticeKeyHash> latest_;
    bool writing_ = false;  // guarded by mutex_
    // Since when the write under way started; guarded by mutex_.
    Clock::time_point writingSince_{};
    // Entries of the batch being written that follow the one in flight (they are the next live
    // ones; started, they can no longer be replaced); guarded by mutex_.
    std::size_t batchLeft_ = 0;
    // Bytes of the batch's messages already framed but not yet handed to the socket: they stay
    // in pendingBytes_ until the batch's write ends; guarded by mutex_.
    std::uint64_t unsentBytes_ = 0;
    bool kickPosted_ = false;  // a pump is posted to the I/O thread; guarded by mutex_
    bool holding_ = false;     // notices wait for the hold timer; guarded by mutex_
    bool flush_ = false;       // notices go out without waiting until the queue is empty; guarded
    // Since when pendingBytes_ has stayed over kWsSlowConsumerBytes; none while under it.
    std::optional<Clock::time_point> overSince_;  // guarded by mutex_

    SendBudget& budget_;
    // What pendingBytes_ has over SendBudget::kOwnBytes; guarded by mutex_.
    std::uint64_t drawn_ = 0;
    std::string peerAddress_;  // set before the first Push, read-only afterwards

    std::atomic<bool> closing_{false};
    std::atomic<std::thread::id> inlineThread_{};  // the thread of the live InlineScope
    // The I/O thread's alone (Push reads them only inside an InlineScope, on that thread).
    bool aborted_ = false;            // the connection was torn down
    bool closeRequested_ = false;     // AskClose was called
    bool closeFrameStarted_ = false;  // the close frame is on its way
    // The watch over the write under way: the bytes taken at its last progress, and when.
    bool watching_ = false;
    std::uint64_t progressTaken_ = 0;
    Clock::time_point progressAt_{};
};

}  // namespace Http
