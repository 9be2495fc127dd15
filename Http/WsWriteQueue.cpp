#include "Http/WsWriteQueue.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cassert>

#include "Http/NetErrors.h"
#include "Http/SendBudget.h"
#include "Http/WsSession.h"
#include "common/Logger.h"

namespace Http {

WsWriteQueue::WsWriteQueue(SendBudget* budget)
    : budget_(budget != nullptr ? *budget : SendBudget::Shared()) {}

WsWriteQueue::~WsWriteQueue() { budget_.Give(drawn_, drawn_); }

WsWriteQueue::Pushed WsWriteQueue::Push(std::string&& message, std::optional<NoticeKey> key,
                                        Clock::time_point now) {
    Pushed out;
    if (closing_.load()) {
        out.outcome = Outcome::discarded;
        return out;
    }
    const std::uint64_t size = message.size();
    const bool pumpHere =
        inlineThread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    bool overBudget = false;
    std::uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        // The notice this one replaces no longer counts toward the limits.
        if (key) DropNoticeLocked(*key);
        bool refused = size > kWsMaxPendingBytes || pendingMessages_ >= kWsMaxPendingMessages ||
                       kWsMaxPendingBytes - size < pendingBytes_ ||
                       (overSince_ && now - *overSince_ >= kWsSlowConsumerTime);
        if (!refused && !DrawLocked(size)) {
            refused = overBudget = true;
            held = pendingBytes_;
        }
        if (!refused) {
            ++pendingMessages_;
            TakeBytesLocked(size, now);
            const std::uint64_t seq = nextSeq_++;
            if (key) {
                latest_[*key] = seq;
            } else {
                ++plainWaiting_;
            }
            items_.push_back(Entry{std::move(message), seq, key, true});
            CompactLocked();
            if (pumpHere) {
                out.step = PumpLocked(now);
            } else if (!kickPosted_ && !writing_ && !(key && holding_)) {
                // A write under way pumps when it ends, and so does the end of a hold.
                kickPosted_ = true;
                out.outcome = Outcome::post_pump;
            }
            return out;
        }
    }
    out.outcome = Outcome::refused;
    out.tear_down = BeginClosing();
    // One line per session dropped, within its address's budget of lines.
    if (!out.tear_down || (!peerAddress_.empty() && !refusal_log_allowed(peerAddress_))) {
        return out;
    }
    if (overBudget) {
        Common::GetLogger(Common::kErrorLogger)
            ->warn(
                "WS slow consumer disconnected (send budget: {} of {} bytes queued across "
                "sessions, {} here; rejected message: {} bytes){}{}",
                budget_.InUse(), budget_.limit(), held, size, peerAddress_.empty() ? "" : ": ",
                peerAddress_);
        return out;
    }
    Common::GetLogger(Common::kErrorLogger)
        ->warn(
            "WS slow consumer disconnected (limits: {} messages / {} bytes, or over {} bytes for "
            "{} s; rejected message: {} bytes){}{}",
            kWsMaxPendingMessages, kWsMaxPendingBytes, kWsSlowConsumerBytes,
            std::chrono::seconds(kWsSlowConsumerTime).count(), size,
            peerAddress_.empty() ? "" : ": ", peerAddress_);
    return out;
}

WsWriteQueue::Step WsWriteQueue::Pumped(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    kickPosted_ = false;
    return PumpLocked(now);
}

void WsWriteQueue::KickLost() {
    std::lock_guard lock(mutex_);
    kickPosted_ = false;
}

WsWriteQueue::Step WsWriteQueue::HoldEnded(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    holding_ = false;
    flush_ = true;
    return PumpLocked(now);
}

WsWriteQueue::Step WsWriteQueue::OnWritten(bool ok, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!ok) return ClearLocked();
    --pendingMessages_;
    const std::uint64_t size = items_.front().data.size();
    items_.pop_front();
    if (batchLeft_ > 0) {
        // Framed into the batch: not yet taken by the socket.
        unsentBytes_ += size;
        if (aborted_) return ClearLocked();
        --batchLeft_;
        return WriteFrontLocked();
    }
    const std::uint64_t written = size + unsentBytes_;
    unsentBytes_ = 0;
    writing_ = false;
    GiveBytesLocked(written);
    Step step = PumpLocked(now);
    // Torn down meanwhile: no close frame can follow.
    step.close = items_.empty() && closeRequested_ && !closeFrameStarted_ && !aborted_;
    return step;
}

WsWriteQueue::Step WsWriteQueue::FlushForClose(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Notices waiting for their hold leave now, before the close frame.
    flush_ = true;
    Step step = PumpLocked(now);
    step.close = items_.empty();
    return step;
}

bool WsWriteQueue::CloseFrameMayStart() {
    std::lock_guard lock(mutex_);
    return !closeFrameStarted_ && items_.empty();
}

WsWriteQueue::Pending WsWriteQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return Pending{pendingMessages_, pendingBytes_, items_.size()};
}

std::optional<WsWriteQueue::Clock::time_point> WsWriteQueue::WritingSince() const {
    std::lock_guard lock(mutex_);
    if (!writing_) return std::nullopt;
    return writingSince_;
}

std::uint64_t WsWriteQueue::Drawn() const {
    std::lock_guard lock(mutex_);
    return drawn_;
}

bool WsWriteQueue::WatchWrite(std::uint64_t taken, Clock::time_point now) {
    if (watching_) return false;
    watching_ = true;
    progressTaken_ = taken;
    progressAt_ = now;
    return true;
}

WsWriteQueue::WriteWatch WsWriteQueue::LookAtWrite(std::uint64_t taken, Clock::time_point now) {
    if (aborted_ || !WritingSince()) {
        watching_ = false;
        return WriteWatch::idle;
    }
    if (taken != progressTaken_ || now < progressAt_) {
        progressTaken_ = taken;
        progressAt_ = now;
        return WriteWatch::watch;
    }
    return now - progressAt_ >= kWsWriteStallTime ? WriteWatch::stalled : WriteWatch::watch;
}

// What the queue holds past its own bytes draws on the shared budget; most queues hold a few
// notices and never touch it.
bool WsWriteQueue::DrawLocked(std::uint64_t size) {
    const std::uint64_t after = pendingBytes_ + size;
    if (after <= SendBudget::kOwnBytes) return true;
    const std::uint64_t more = after - SendBudget::kOwnBytes - drawn_;
    if (!budget_.TryTake(drawn_, more)) return false;
    drawn_ += more;
    return true;
}

// Every byte queued is counted here and given back below: the slow-consumer clock runs while
// more than kWsSlowConsumerBytes stay queued.
void WsWriteQueue::TakeBytesLocked(std::uint64_t size, Clock::time_point now) {
    pendingBytes_ += size;
    if (pendingBytes_ > kWsSlowConsumerBytes && !overSince_) overSince_ = now;
}

void WsWriteQueue::GiveBytesLocked(std::uint64_t size) {
    pendingBytes_ -= size;
    if (pendingBytes_ <= kWsSlowConsumerBytes) overSince_.reset();
    const std::uint64_t drawn =
        pendingBytes_ > SendBudget::kOwnBytes ? pendingBytes_ - SendBudget::kOwnBytes : 0;
    if (drawn < drawn_) {
        budget_.Give(drawn_, drawn_ - drawn);
        drawn_ = drawn;
    }
}

void WsWriteQueue::DropNoticeLocked(const NoticeKey& key) {
    const auto it = latest_.find(key);
    if (it == latest_.end()) return;
    const std::uint64_t seq = it->second;
    latest_.erase(it);
    // A notice is in latest_ only until its write starts: the one found is waiting.
    const auto pos = std::lower_bound(items_.begin(), items_.end(), seq,
                                      [](const Entry& e, std::uint64_t s) { return e.seq < s; });
    assert(pos != items_.end() && pos->seq == seq && pos->live);
    if (pos == items_.end() || pos->seq != seq || !pos->live) return;
    --pendingMessages_;
    GiveBytesLocked(pos->data.size());
    std::string().swap(pos->data);
    pos->live = false;
    ++dropped_;
}

// Dropped notices are skipped when they reach the front; a flood of them is cleared out at once,
// so that the queue holds at most about twice its live entries. The entry being written stays
// where it is: its bytes are the write's.
void WsWriteQueue::CompactLocked() {
    if (dropped_ < kWsQueueCompactAt || dropped_ * 2 < items_.size()) return;
    const auto first = items_.begin() + (writing_ ? 1 : 0);
    items_.erase(std::remove_if(first, items_.end(), [](const Entry& e) { return !e.live; }),
                 items_.end());
    dropped_ = 0;
}

WsWriteQueue::Step WsWriteQueue::PumpLocked(Clock::time_point now) {
    if (writing_) return {};
    // Messages accepted before an orderly close still go out; after an abort, or once the
    // close frame has left, nothing can.
    if (aborted_ || closeFrameStarted_) return ClearLocked();
    while (!items_.empty() && !items_.front().live) {
        items_.pop_front();
        --dropped_;
    }
    if (items_.empty()) {
        flush_ = false;
        return {};
    }
    if (plainWaiting_ == 0 && !flush_) {
        // Only notices wait: they leave together at the end of their hold.
        if (holding_) return {};
        holding_ = true;
        Step step;
        step.what = Step::Do::hold;
        return step;
    }
    return StartBatchLocked(now);
}

// The batch is the live entries from the front, up to the batch limits, and without the notices
// that would wait for their hold once no other message is left before them.
WsWriteQueue::Step WsWriteQueue::StartBatchLocked(Clock::time_point now) {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    for (Entry& e : items_) {
        if (!e.live) continue;
        if (count > 0 &&
            (count == kWsWriteBatchMessages || bytes + e.data.size() > kWsWriteBatchBytes)) {
            break;
        }
        if (plainWaiting_ == 0 && !flush_) break;
        MarkStartedLocked(e);
        ++count;
        bytes += e.data.size();
    }
    assert(count > 0);
    writing_ = true;
    writingSince_ = now;
    batchLeft_ = count - 1;
    Step step = WriteFrontLocked();
    step.gather = count > 1;
    return step;
}

void WsWriteQueue::MarkStartedLocked(Entry& e) {
    if (e.key) {
        // Being written, it can no longer be replaced: a later notice follows it.
        if (const auto it = latest_.find(*e.key); it != latest_.end() && it->second == e.seq) {
            latest_.erase(it);
        }
    } else {
        --plainWaiting_;
    }
}

WsWriteQueue::Step WsWriteQueue::WriteFrontLocked() {
    // Dropped notices between the batch's entries are passed over.
    while (!items_.front().live) {
        items_.pop_front();
        --dropped_;
    }
    Step step;
    step.what = Step::Do::write;
    step.frame = items_.front().data;
    step.text = !step.frame.empty() && step.frame.front() == '{';
    step.last = batchLeft_ == 0;
    return step;
}

WsWriteQueue::Step WsWriteQueue::ClearLocked() {
    items_.clear();
    latest_.clear();
    pendingMessages_ = 0;
    pendingBytes_ = 0;
    budget_.Give(drawn_, drawn_);
    drawn_ = 0;
    plainWaiting_ = 0;
    dropped_ = 0;
    writing_ = false;
    batchLeft_ = 0;
    unsentBytes_ = 0;
    overSince_.reset();
    Step step;
    step.what = Step::Do::discard;
    return step;
}

}  // namespace Http
