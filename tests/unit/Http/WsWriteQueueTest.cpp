// The write queue of a WebSocket session on its own: no socket, the test plays the session's
// stream (it runs each step, completes the one write in flight, collects what each socket write
// carried) and passes the time.
#include "Http/WsWriteQueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Http/SendBudget.h"
#include "Http/WsSession.h"
#include "support/LogCapture.h"

namespace {

using Http::WsWriteQueue;
using Do = WsWriteQueue::Step::Do;
using Outcome = WsWriteQueue::Outcome;
using Clock = WsWriteQueue::Clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 1h;

// The session's stream as the queue sees it: one write at a time, a batch's frames kept until
// its last one, which carries them to the socket in one write.
struct Stream {
    explicit Stream(WsWriteQueue& queue) : q(queue) {}

    void Run(const WsWriteQueue::Step& s) {
        if (s.close) closeDue = true;
        switch (s.what) {
            case Do::nothing:
                return;
            case Do::hold:
                EXPECT_FALSE(holdArmed) << "the hold armed twice";
                holdArmed = true;
                return;
            case Do::discard:
                ++discards;
                gathered.clear();
                return;
            case Do::write:
                EXPECT_FALSE(inFlight) << "two writes at once";
                inFlight = s;
                return;
        }
    }
    // Completes the write in flight, if any: a frame of a batch at once, the last one when the
    // socket has taken the batch.
    bool Complete(Clock::time_point now = t0, bool ok = true) {
        if (!inFlight) return false;
        const WsWriteQueue::Step s = *inFlight;
        inFlight.reset();
        gathered.emplace_back(s.frame);  // copied: the bytes are the queue's until OnWritten
        text.push_back(s.text);
        if (s.gather) {
            EXPECT_EQ(gathered.size(), 1u) << "a batch begun inside another";
        }
        if (s.last && ok) {
            socketWrites.push_back(gathered);
            for (auto& f : gathered) frames.push_back(std::move(f));
            gathered.clear();
        }
        Run(q.OnWritten(ok, now));
        return true;
    }
    void Drain(Clock::time_point now = t0) {
        while (Complete(now)) {
        }
    }
    // The notices' hold ends (the session's timer fired).
    void EndHold(Clock::time_point now = t0) {
        ASSERT_TRUE(holdArmed);
        holdArmed = false;
        Run(q.HoldEnded(now));
    }
    std::vector<std::size_t> BatchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& w : socketWrites) sizes.push_back(w.size());
        return sizes;
    }

    WsWriteQueue& q;
    std::optional<WsWriteQueue::Step> inFlight;
    std::vector<std::string> gathered;                   // frames of the batch under way
    std::vector<std::vector<std::string>> socketWrites;  // the frames of each socket write
    std::vector<std::string> frames;                     // every frame the socket took, in order
    std::vector<bool> text;                              // the kind of every frame written
    bool holdArmed = false;
    bool closeDue = false;
    int discards = 0;
};

// A push from a thread other than the I/O thread: a pump is posted at most once, and it runs.
struct Pusher {
    WsWriteQueue& q;
    Stream& stream;
    bool pumpPosted = false;

    WsWriteQueue::Pushed Push(std::string m, std::optional<WsWriteQueue::NoticeKey> key = {},
                              Clock::time_point now = t0) {
        auto pushed = q.Push(std::move(m), key, now);
        EXPECT_EQ(pushed.step.what, Do::nothing) << "a step outside the I/O thread's core call";
        if (pushed.outcome == Outcome::post_pump) {
            EXPECT_FALSE(pumpPosted) << "a second pump posted";
            pumpPosted = true;
        }
        return pushed;
    }
    // The posted pump runs on the I/O thread.
    void RunPump(Clock::time_point now = t0) {
        if (!pumpPosted) return;
        pumpPosted = false;
        stream.Run(q.Pumped(now));
    }
};

// A push from the I/O thread inside the core's call: pumped at once.
WsWriteQueue::Pushed PushInline(WsWriteQueue& q, Stream& stream, std::string m,
                                Clock::time_point now = t0) {
    WsWriteQueue::InlineScope scope(q);
    auto pushed = q.Push(std::move(m), std::nullopt, now);
    EXPECT_NE(pushed.outcome, Outcome::post_pump);
    stream.Run(pushed.step);
    return pushed;
}

std::vector<std::string> Frames(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Distinct contents, so that order shows.
        std::string f(sizes[i], 'a' + static_cast<char>(i % 26));
        if (!f.empty()) f[0] = static_cast<char>('0' + i % 10);
        out.push_back(std::move(f));
    }
    return out;
}

// Messages written while a write is under way leave together when it ends, up to
// kWsWriteBatchMessages messages and kWsWriteBatchBytes bytes a socket write (a larger message
// alone), in the order they were written.
TEST(WsWriteQueue, MessagesQueuedBehindAWriteLeaveInBatches) {
    struct Case {
        const char* name;
        std::vector<std::size_t> behind;   // sizes written while the first message is in flight
        std::vector<std::size_t> batches;  // messages per socket write, the first one's included
    };
    const Case cases[] = {
        {"nothing behind", {}, {1}},
        {"three small ones", {10, 10, 10}, {1, 3}},
        {"more than a batch holds", std::vector<std::size_t>(300, 10), {1, 256, 44}},
        {"exactly a batch", std::vector<std::size_t>(256, 10), {1, 256}},
        {"bytes end a batch", {30000, 30000, 30000}, {1, 2, 1}},
        {"exactly the batch's bytes", {32768, 32768, 1}, {1, 2, 1}},
        {"a message over the batch's bytes goes alone", {10, 70000, 10}, {1, 1, 1, 1}},
        {"empty messages", {0, 0}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        const auto first = PushInline(q, stream, "{\"first\":1}");
        ASSERT_EQ(first.step.what, Do::write);
        EXPECT_FALSE(first.step.gather);
        EXPECT_TRUE(first.step.last);
        std::vector<std::string> want = {"{\"first\":1}"};
        for (std::string& f : Frames(c.behind)) {
            want.push_back(f);
            EXPECT_EQ(other.Push(std::move(f)).outcome, Outcome::queued);  // the write pumps
        }
        stream.Drain();
        EXPECT_EQ(stream.BatchSizes(), c.batches);
        EXPECT_EQ(stream.frames, want);
        EXPECT_EQ(q.Waiting().messages, 0u);
        EXPECT_EQ(q.Waiting().bytes, 0u);
        EXPECT_EQ(q.Waiting().entries, 0u);
    }
}

TEST(WsWriteQueue, FrameKindFollowsTheFirstByte) {
    WsWriteQueue q;
    Stream stream(q);
    for (const char* m : {"{\"a\":1}", "[1]", "", " {", "{"}) PushInline(q, stream, m);
    stream.Drain();
    EXPECT_EQ(stream.text, (std::vector<bool>{true, false, false, false, true}));
}

// Only the I/O thread inside its call into the core pumps at once; other writers post one pump
// for all that arrive before it runs, and none while a write is under way (its end pumps).
TEST(WsWriteQueue, PumpsRunOnTheIoThread) {
    WsWriteQueue q;
    Stream stream(q);
    Pusher other{q, stream};
    EXPECT_EQ(other.Push("{\"a\":1}").outcome, Outcome::post_pump);
    EXPECT_EQ(other.Push("{\"b\":2}").outcome, Outcome::queued);  // the posted pump takes it
    other.RunPump();
    ASSERT_TRUE(stream.inFlight);
    EXPECT_EQ(stream.inFlight->frame, "{\"a\":1}");
    EXPECT_TRUE(stream.inFlight->gather);                         // a and b in one batch
    EXPECT_EQ(other.Push("{\"c\":3}").outcome, Outcome::queued);  // the write's end pumps
    stream.Drain();
    EXPECT_EQ(stream.frames, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));

    // Inside the core's call on the I/O thread: written at once, behind what others wrote.
    EXPECT_EQ(other.Push("{\"d\":4}").outcome, Outcome::post_pump);
    {
        WsWriteQueue::InlineScope scope(q);
        const auto pushed = q.Push("{\"reply\":1}", std::nullopt, t0);
        EXPECT_EQ(pushed.outcome, Outcome::queued);
        stream.Run(pushed.step);
        ASSERT_TRUE(stream.inFlight);
        EXPECT_EQ(stream.inFlight->frame, "{\"d\":4}");
        // Another thread during the call still posts: it is not the I/O thread.
        std::thread([&] {
            EXPECT_EQ(q.Push("[5]", std::nullopt, t0).outcome, Outcome::queued);  // writing
        }).join();
    }
    other.RunPump();  // the pump posted for d finds the write under way
    stream.Drain();
    EXPECT_EQ(stream.frames.back(), "[5]");
    EXPECT_EQ(stream.frames.size(), 6u);

    // Outside the call the I/O thread is like any other; a pump that could not be posted is
    // asked for again by the next push.
    EXPECT_EQ(other.Push("{\"e\":6}").outcome, Outcome::post_pump);
    other.pumpPosted = false;
    q.KickLost();
    EXPECT_EQ(other.Push("{\"f\":7}").outcome, Outcome::post_pump);
    other.RunPump();
    stream.Drain();
    EXPECT_EQ(stream.frames.size(), 8u);
}

// The slow-consumer rule: a message is refused (and the queue closes, once) when it would pass
// kWsMaxPendingMessages or kWsMaxPendingBytes, or when more than kWsSlowConsumerBytes have stayed
// queued for kWsSlowConsumerTime. Nothing is written meanwhile: the reader takes nothing.
TEST(WsWriteQueue, SlowConsumerRuleAtItsBound) {
    constexpr std::uint64_t over = Http::kWsSlowConsumerBytes + 1;
    struct Push {
        std::size_t size;
        Clock::duration at;  // after t0
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
        bool refused;  // the last push
    };
    auto many = [](std::size_t n) { return std::vector<Push>(n, Push{10, 0s}); };
    const Case cases[] = {
        {"one message of the byte cap", {{Http::kWsMaxPendingBytes, 0s}}, false},
        {"one message over the byte cap", {{Http::kWsMaxPendingBytes + 1, 0s}}, true},
        {"the message cap", many(Http::kWsMaxPendingMessages), false},
        {"one message over the message cap", many(Http::kWsMaxPendingMessages + 1), true},
        {"bytes up to the cap", {{16777200, 0s}, {16, 0s}}, false},
        {"bytes past the cap", {{16777200, 0s}, {17, 0s}}, true},
        {"over the slow bytes just short of the time",
         {{over, 0s}, {1, Http::kWsSlowConsumerTime - 1ns}},
         false},
        {"over the slow bytes for the time", {{over, 0s}, {1, Http::kWsSlowConsumerTime}}, true},
        {"more pushed while over does not restart the clock",
         {{over, 0s}, {1, 5s}, {1, Http::kWsSlowConsumerTime}},
         true},
        {"at the slow bytes for long", {{over - 1, 0s}, {1, 1h}}, false},
        {"the clock runs from the push that went over",
         {{over - 1, 0s}, {1, 5s}, {1, Http::kWsSlowConsumerTime + 5s - 1ns}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::LogCapture error(mvtest::LogOptions{{"Error"}});
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        for (std::size_t i = 0; i < c.pushes.size(); ++i) {
            const bool last = i + 1 == c.pushes.size();
            const auto pushed =
                other.Push(std::string(c.pushes[i].size, 'x'), {}, t0 + c.pushes[i].at);
            ASSERT_EQ(pushed.outcome == Outcome::refused, last && c.refused) << i;
            EXPECT_EQ(pushed.tear_down, last && c.refused);
        }
        EXPECT_EQ(q.Closing(), c.refused);
        EXPECT_EQ(error.Count("WS slow consumer disconnected (limits: 65536 messages / 16777216 "
                              "bytes, or over 1048576 bytes for 10 s; rejected message: "),
                  c.refused ? 1u : 0u)
            << error.Text();
        if (c.refused) {
            // Later messages are dropped silently; the session is torn down once.
            const auto later = other.Push("{}");
            EXPECT_EQ(later.outcome, Outcome::discarded);
            EXPECT_FALSE(later.tear_down);
            EXPECT_EQ(error.Lines().size(), 1u) << error.Text();
        }
    }
}

// Bytes leave the count when the socket has taken them: a batch's frames stay counted until its
// last one is written, and a message written out that brings the queue back under the slow
// bytes stops the slow-consumer clock.
TEST(WsWriteQueue, BytesCountUntilTheSocketTookThem) {
    {
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        PushInline(q, stream, "[head]");
        for (int i = 0; i < 3; ++i) other.Push(std::string(20000, 'x'));
        stream.Complete();  // the head; the batch of three starts
        for (int i = 0; i < 2; ++i) {
            stream.Complete();  // framed into the batch, not handed to the socket
            EXPECT_EQ(q.Waiting().bytes, 60000u) << i;
            EXPECT_EQ(q.Waiting().messages, 2u - i) << i;
        }
        stream.Complete();
        EXPECT_EQ(q.Waiting().bytes, 0u);
    }
    struct Case {
        const char* name;
        std::size_t head;  // in flight from t0, the rest queued behind it
        std::vector<std::size_t> behind;
        bool refused;  // a message written at t0 + kWsSlowConsumerTime, after the head's write
    };
    const std::size_t half = Http::kWsSlowConsumerBytes / 2;
    const Case cases[] = {
        {"the head's write leaves more than the slow bytes", 10, {half, half + 1}, true},
        {"the head's write brings them back to the slow bytes", half, {half, half}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        PushInline(q, stream, std::string(c.head, 'h'));
        for (std::size_t n : c.behind) other.Push(std::string(n, 'x'));  // over from t0
        stream.Complete(t0 + 1s);
        const auto late = q.Push("[1]", std::nullopt, t0 + Http::kWsSlowConsumerTime);
        EXPECT_EQ(late.outcome == Outcome::refused, c.refused);
    }
}

// Notices that only the latest of counts wait for their hold; a newer one of the same kind and
// subject drops the waiting one and takes its turn behind what was written before it; any other
// message sends the notices before it at once.
TEST(WsWriteQueue, NoticesWaitForTheirHoldAndOnlyTheLatestLeaves) {
    struct Write {
        std::string message;
        std::optional<WsWriteQueue::NoticeKey> key;  // none: a plain message
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;  // all before the I/O thread pumps
        bool held;                  // the notices waited for the hold's end
        std::vector<std::string> frames;
    };
    const WsWriteQueue::NoticeKey a{1, 7}, b{1, 8}, otherKind{2, 7};
    const Case cases[] = {
        {"one notice", {{"[a1]", a}}, true, {"[a1]"}},
        {"the latest of a subject, in its turn",
         {{"[a1]", a}, {"[b1]", b}, {"[a2]", a}},
         true,
         {"[b1]", "[a2]"}},
        {"kinds apart", {{"[a1]", a}, {"[k1]", otherKind}}, true, {"[a1]", "[k1]"}},
        {"a plain message sends them",
         {{"[a1]", a}, {"[a2]", a}, {"[p]", {}}},
         false,
         {"[a2]", "[p]"}},
        {"notices after the last plain message wait",
         {{"[p]", {}}, {"[a1]", a}, {"[a2]", a}},
         true,
         {"[p]", "[a2]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        for (const Write& w : c.writes) other.Push(w.message, w.key);
        other.RunPump();
        stream.Drain();
        EXPECT_EQ(stream.holdArmed, c.held);
        if (stream.holdArmed) {
            EXPECT_EQ(q.Waiting().messages, c.frames.size() - stream.frames.size());
            stream.EndHold();
            stream.Drain();
        }
        EXPECT_EQ(stream.frames, c.frames);
        EXPECT_EQ(q.Waiting().entries, 0u);
    }

    // A notice whose write has started is no longer replaced: the newer one follows it.
    WsWriteQueue q;
    Stream stream(q);
    Pusher other{q, stream};
    other.Push("[a1]", a);
    other.RunPump();
    stream.EndHold();
    ASSERT_TRUE(stream.inFlight);
    other.Push("[a2]", a);
    stream.Drain();
    EXPECT_EQ(stream.frames, (std::vector<std::string>{"[a1]", "[a2]"}));
    EXPECT_FALSE(stream.holdArmed);
}

// A flood of notices about one subject behind a slow write keeps one live entry and clears the
// dropped ones out, instead of holding every one until the write ends.
TEST(WsWriteQueue, DroppedNoticesAreClearedOut) {
    WsWriteQueue q;
    Stream stream(q);
    Pusher other{q, stream};
    PushInline(q, stream, "[slow]");
    for (int i = 0; i < 10000; ++i) other.Push("[n" + std::to_string(i) + "]", {{1, 7}});
    EXPECT_EQ(q.Waiting().messages, 2u);
    EXPECT_LE(q.Waiting().entries, 2 * Http::kWsQueueCompactAt);
    stream.Drain();
    stream.EndHold();
    stream.Drain();
    EXPECT_EQ(stream.frames, (std::vector<std::string>{"[slow]", "[n9999]"}));
}

// A close sends what was written before it first: its close frame may start once the queue is
// empty, notices included without their hold.
TEST(WsWriteQueue, CloseFollowsWhatWasQueued) {
    struct Case {
        const char* name;
        std::vector<std::string> plain;  // written before the close
        std::vector<std::string> notices;
        bool inFlight;  // the first plain message's write is under way at the close
    };
    const Case cases[] = {
        {"nothing queued", {}, {}, false},
        {"messages queued", {"{\"kick\":1}", "{\"redirect\":2}"}, {}, false},
        {"a write under way and more behind", {"[1]", "[2]", "[3]"}, {}, true},
        {"notices in their hold", {}, {"[n1]", "[n2]"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        std::vector<std::string> want;
        for (const auto& m : c.plain) {
            other.Push(m);
            want.push_back(m);
            if (c.inFlight) other.RunPump();
        }
        for (std::size_t i = 0; i < c.notices.size(); ++i) {
            other.Push(c.notices[i], {{1, static_cast<std::int64_t>(i)}});
            want.push_back(c.notices[i]);
        }
        if (!c.notices.empty()) {
            other.RunPump();
            EXPECT_TRUE(stream.holdArmed);
        }
        EXPECT_TRUE(q.BeginClosing());
        EXPECT_FALSE(q.BeginClosing());  // a second close does nothing
        EXPECT_EQ(other.Push("{\"late\":1}").outcome, Outcome::discarded);
        ASSERT_TRUE(q.AskClose());
        stream.Run(q.FlushForClose(t0));
        EXPECT_EQ(stream.closeDue, want.empty());
        EXPECT_EQ(q.CloseFrameMayStart(), want.empty());
        // The close is due only with the write of the last queued message.
        while (stream.inFlight) {
            EXPECT_FALSE(stream.closeDue);
            stream.Complete();
        }
        EXPECT_TRUE(stream.closeDue);
        EXPECT_EQ(stream.frames, want);
        q.MarkCloseFrameStarted();
        EXPECT_FALSE(q.CloseFrameMayStart());  // one close frame only
    }
}

// Nothing follows the close frame or a teardown: what is still queued is dropped, with the
// bytes a batch had gathered.
TEST(WsWriteQueue, NothingIsWrittenAfterTheCloseFrameOrAnAbort) {
    struct Case {
        const char* name;
        bool abort;  // else the close frame started (a refused message's own close)
        int behind;  // messages queued behind the head's write
        bool midBatch;
    };
    const Case cases[] = {
        {"close frame, a message queued", false, 1, false},
        {"close frame, messages queued", false, 2, false},
        {"abort, a message queued", true, 1, false},
        {"abort, messages queued", true, 2, false},
        {"abort inside a batch", true, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        Pusher other{q, stream};
        PushInline(q, stream, "[head]");
        for (int i = 0; i < c.behind; ++i) other.Push("[" + std::to_string(i) + "]");
        if (c.midBatch) {
            stream.Complete();  // the head; the batch of 1 and 2 starts
            ASSERT_TRUE(stream.inFlight && stream.inFlight->gather);
        }
        if (c.abort) {
            q.Abort();
            EXPECT_FALSE(q.AskClose());
        } else {
            q.MarkCloseFrameStarted();
        }
        stream.Drain();
        EXPECT_EQ(stream.discards, 1);
        EXPECT_EQ(stream.frames, (std::vector<std::string>{"[head]"}));
        EXPECT_EQ(q.Waiting().messages, 0u);
        EXPECT_EQ(q.Waiting().bytes, 0u);
        EXPECT_EQ(q.Waiting().entries, 0u);
        EXPECT_FALSE(stream.closeDue);
    }
}

// A failed write drops everything queued; the session ends.
TEST(WsWriteQueue, AFailedWriteDropsWhatIsQueued) {
    WsWriteQueue q;
    Stream stream(q);
    Pusher other{q, stream};
    PushInline(q, stream, "[head]");
    other.Push("[1]");
    stream.Complete(t0, false);
    EXPECT_EQ(stream.discards, 1);
    EXPECT_FALSE(stream.inFlight);
    EXPECT_EQ(q.Waiting().messages, 0u);
    EXPECT_EQ(q.Waiting().entries, 0u);
}

// The queue knows since when its write under way (a whole batch) has been going.
TEST(WsWriteQueue, WritingSinceTheBatchStarted) {
    WsWriteQueue q;
    Stream stream(q);
    Pusher other{q, stream};
    EXPECT_FALSE(q.WritingSince());
    PushInline(q, stream, "[head]", t0);
    EXPECT_EQ(q.WritingSince(), t0);
    other.Push("[1]");
    other.Push("[2]");
    stream.Complete(t0 + 1s);  // the batch of 1 and 2 starts
    EXPECT_EQ(q.WritingSince(), t0 + 1s);
    stream.Complete(t0 + 2s);  // its first frame, gathered: the batch's write goes on
    EXPECT_EQ(q.WritingSince(), t0 + 1s);
    stream.Complete(t0 + 3s);
    EXPECT_FALSE(q.WritingSince());
}

// The progress deadline: a write of which the peer takes nothing for kWsWriteStallTime stalls,
// whatever else goes on; bytes taken begin the quiet stretch again; without a write under way
// (or once torn down) there is nothing to watch. Each case starts a write at t0 with nothing
// taken, then looks at the given times with the socket's count of bytes taken.
TEST(WsWriteQueue, ProgressDeadlineOfTheWriteUnderWay) {
    using Watch = WsWriteQueue::WriteWatch;
    struct Look {
        Clock::duration at;
        std::uint64_t taken;
        Watch expect;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
        bool writeEnds = false;  // the write ends before the looks
        bool aborted = false;    // the connection is torn down before the looks
    };
    const Case cases[] = {
        {"nothing taken", {{5s, 0, Watch::watch}, {10s, 0, Watch::stalled}}},
        {"nothing taken, looked at late", {{14s, 0, Watch::stalled}}},
        {"just short of the deadline", {{5s, 0, Watch::watch}, {10s - 1ms, 0, Watch::watch}}},
        {"some taken, then nothing",
         {{5s, 100, Watch::watch}, {10s, 100, Watch::watch}, {15s, 100, Watch::stalled}}},
        {"a trickle never stalls",
         {{5s, 1, Watch::watch},
          {10s, 2, Watch::watch},
          {15s, 3, Watch::watch},
          {20s, 4, Watch::watch},
          {60s, 5, Watch::watch}}},
        {"taken once, then nothing until a late look",
         {{5s, 7, Watch::watch}, {15s, 7, Watch::stalled}}},
        {"no write under way", {{5s, 0, Watch::idle}, {20s, 0, Watch::idle}}, true},
        {"torn down", {{20s, 0, Watch::idle}}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsWriteQueue q;
        Stream stream(q);
        PushInline(q, stream, "[head]", t0);
        q.WatchWrite(0, t0);
        if (c.writeEnds) stream.Complete(t0 + 1s);
        if (c.aborted) q.Abort();
        for (const auto& look : c.looks) {
            EXPECT_EQ(q.LookAtWrite(look.taken, t0 + look.at), look.expect)
                << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(look.at).count()
                << " ms";
        }
    }
}

// A new write after an idle look is watched from its own start: the quiet before it does not
// count.
TEST(WsWriteQueue, ProgressDeadlineStartsWithEachWatchedWrite) {
    using Watch = WsWriteQueue::WriteWatch;
    WsWriteQueue q;
    Stream stream(q);
    PushInline(q, stream, "[one]", t0);
    q.WatchWrite(0, t0);
    stream.Complete(t0 + 1s);
    EXPECT_EQ(q.LookAtWrite(6, t0 + 5s), Watch::idle);
    PushInline(q, stream, "[two]", t0 + 30s);
    q.WatchWrite(6, t0 + 30s);
    EXPECT_EQ(q.LookAtWrite(6, t0 + 35s), Watch::watch);
    EXPECT_EQ(q.LookAtWrite(6, t0 + 40s), Watch::stalled);
}

}  // namespace

namespace {

// What queues hold past their own 64 KiB draws on one budget; over it, a queue is held to an
// equal share among those that draw, and what it gives back (a write taken, a drop, its end) is
// back in the budget.
TEST(WsWriteQueue, QueuesShareTheSendBudgetPastTheirOwnBytes) {
    constexpr std::uint64_t kOwn = Http::SendBudget::kOwnBytes;
    constexpr std::uint64_t kMiB = 1 << 20;
    Http::SendBudget budget(4 * kMiB);
    mvtest::LogCapture error(mvtest::LogOptions{{"Error"}});
    {
        WsWriteQueue a(&budget), b(&budget), c(&budget);
        Stream sa(a), sb(b), sc(c);
        Pusher pa{a, sa}, pb{b, sb}, pc{c, sc};
        // Small queues never draw.
        EXPECT_NE(pc.Push(std::string(kOwn, 'c')).outcome, Outcome::refused);
        EXPECT_EQ(budget.InUse(), 0u);
        EXPECT_EQ(budget.Holders(), 0u);
        // One queue may take the whole budget while nobody else draws, but not more.
        EXPECT_NE(pa.Push(std::string(kOwn + 3 * kMiB, 'a')).outcome, Outcome::refused);
        EXPECT_EQ(a.Drawn(), 3 * kMiB);
        EXPECT_EQ(budget.InUse(), 3 * kMiB);
        EXPECT_EQ(budget.Holders(), 1u);
        // A second one passes the limit within its share (half of it)...
        EXPECT_NE(pb.Push(std::string(kOwn + kMiB + kMiB / 2, 'b')).outcome, Outcome::refused);
        // ... and the first, far past its share, is refused and closes.
        const auto refused = pa.Push(std::string(10, 'a'));
        EXPECT_EQ(refused.outcome, Outcome::refused);
        EXPECT_TRUE(refused.tear_down);
        EXPECT_EQ(error.Count("WS slow consumer disconnected (send budget: "), 1u) << error.Text();
        EXPECT_EQ(budget.InUse(), 4 * kMiB + kMiB / 2);
        // Taken by the socket, the first one's bytes come back.
        pa.RunPump();
        sa.Drain();
        EXPECT_EQ(a.Drawn(), 0u);
        EXPECT_EQ(budget.InUse(), kMiB + kMiB / 2);
        EXPECT_EQ(budget.Holders(), 1u);
        // Now the second may take what is left.
        EXPECT_NE(pb.Push(std::string(2 * kMiB, 'b')).outcome, Outcome::refused);
        EXPECT_EQ(budget.InUse(), 3 * kMiB + kMiB / 2);
    }
    // Queues that go give back what they drew.
    EXPECT_EQ(budget.InUse(), 0u);
    EXPECT_EQ(budget.Holders(), 0u);
}

TEST(WsWriteQueue, SendBudgetSetting) {
    EXPECT_EQ(Http::send_budget_bytes(-1), Http::kDefaultSendBudgetMiB << 20);
    EXPECT_EQ(Http::send_budget_bytes(0), 0u);  // no limit
    EXPECT_EQ(Http::send_budget_bytes(16), 16u << 20);
}

}  // namespace
