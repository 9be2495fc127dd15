#pragma once

// A write layer between a WebSocket stream and its transport (TCP or TLS) that sends the frames
// of a batch in one write. The WebSocket stream still frames every message; while gathering,
// each of its writes is copied here and completes at once, and the write marked as the last of
// the batch carries everything gathered in one write of the layer below: one system call (one
// TLS record run) instead of one per frame, and as few segments as the bytes need.
//
// The WebSocket stream lets one write at a time reach this layer, its own control frames (pongs,
// pings, a close reply) included, so the gathered bytes never race another write: a control
// frame made while gathering joins the batch in order, and the first write after FlushWithNext,
// whoever makes it, carries the batch.
//
// Reads pass through, their frames counted (WsFrameCounter, whose bound refuses a message in too
// many tiny pieces, empty ones included). Once the counter has refused a message, or the session
// has stopped reading (StopReading: it is closing the connection and wants nothing more of the
// peer), every read ends at once with operation_aborted: nothing more is read or unmasked. The
// read that brought a refused message's last counted frame still delivers its bytes (at most one
// read's worth), so that the session sees the refused message when the stream hands it a piece.
//
// Everything runs on the connection's executor. Handshakes pass through; the closing
// handshake's teardown sends what is gathered first (a close reply made during a batch).
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>

#include "Http/WsFrameCounter.h"
#include "Http/WsSession.h"

namespace Http {

template <class NextLayer>
class GatherStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    // A larger gather buffer is freed after its batch left.
    static constexpr std::size_t kKeptBuffer = 65536;

    template <class... Args>
    explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // From now on writes are kept and complete at once, until FlushWithNext.
    void Gather() { mode_ = Mode::gather; }
    // The next write sends what was kept and its own bytes together; later ones pass through.
    // Without anything kept it is an ordinary write.
    void FlushWithNext() {
        if (mode_ == Mode::gather) mode_ = Mode::flush;
    }
    // Forgets what was kept (the connection is being torn down) and passes writes through.
    // The buffer of a batch still being written stays until that write ends.
    void Discard() {
        mode_ = Mode::pass;
        if (!flushing_) out_.clear();
    }
    std::size_t Gathered() const { return out_.size(); }
    // Bytes the layer below has taken so far: a write under way whose count stays the same has
    // made no progress (its peer does not read).
    std::uint64_t Taken() const { return taken_; }

    // The frames of the peer's messages so far.
    const WsFrameCounter& Frames() const { return frames_; }
    // Nothing more of the peer's is read: the read under way ends with operation_aborted when it
    // completes, and every later one at once.
    void StopReading() { reading_ = false; }

    template <class MutableBufferSequence, class ReadHandler>
    void async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
        if (!reading_) {
            // Completions never run inside the call that starts the operation.
            boost::asio::post(next_.get_executor(),
                              boost::beast::bind_front_handler(
                                  std::forward<ReadHandler>(handler),
                                  boost::system::error_code(boost::asio::error::operation_aborted),
                                  std::size_t{0}));
            return;
        }
        next_.async_read_some(buffers, read_op<std::decay_t<ReadHandler>, MutableBufferSequence>{
                                           {this, std::forward<ReadHandler>(handler)}, buffers});
    }

    template <class ConstBufferSequence, class WriteHandler>
    void async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
        if (mode_ == Mode::pass) {
            next_.async_write_some(buffers, count_op<std::decay_t<WriteHandler>>{
                                                {this, std::forward<WriteHandler>(handler)}});
            return;
        }
        const std::size_t size = boost::asio::buffer_size(buffers);
        const std::size_t at = out_.size();
        out_.resize(at + size);
        boost::asio::buffer_copy(boost::asio::buffer(&out_[at], size), buffers);
        if (mode_ == Mode::gather) {
            // Completions never run inside the call that starts the operation.
            boost::asio::post(next_.get_executor(),
                              boost::beast::bind_front_handler(std::forward<WriteHandler>(handler),
                                                               boost::system::error_code(), size));
            return;
        }
        mode_ = Mode::pass;
        flushing_ = true;
        flushed_ = 0;
        boost::asio::async_write(next_, boost::asio::buffer(out_), progress{this},
                                 flush_op<std::decay_t<WriteHandler>>{
                                     {this, std::forward<WriteHandler>(handler)}, size});
    }

    // The closing handshake's teardown: what is gathered (the close reply among it) is sent
    // first; the teardown itself belongs to the layer below.
    template <class TeardownHandler>
    void AsyncTeardown(boost::beast::role_type role, TeardownHandler&& handler) {
        if (mode_ == Mode::pass || flushing_ || out_.empty()) {
            using boost::beast::websocket::async_teardown;
            async_teardown(role, next_, std::forward<TeardownHandler>(handler));
            return;
        }
        mode_ = Mode::pass;
        flushing_ = true;
        boost::asio::async_write(next_, boost::asio::buffer(out_),
                                 teardown_op<std::decay_t<TeardownHandler>>{
                                     {this, std::forward<TeardownHandler>(handler)}, role});
    }

private:
    enum class Mode { pass, gather, flush };

    // An operation of this layer that ends in a handler: it runs on the handler's executor
    // (else the connection's) and allocates with the handler's allocator.
    template <class Handler>
    struct bound_op {
        GatherStream* self;
        Handler handler;

        using executor_type =
            boost::asio::associated_executor_t<Handler, typename NextLayer::executor_type>;
        executor_type get_executor() const noexcept {
            return boost::asio::get_associated_executor(handler, self->next_.get_executor());
        }
        using allocator_type = boost::asio::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept {
            return boost::asio::get_associated_allocator(handler);
        }
    };

    // Counts the frames among the bytes a read brought, then completes the caller's read; a read
    // that ends after reading stopped brings nothing.
    template <class Handler, class Buffers>
    struct read_op : bound_op<Handler> {
        Buffers buffers;

        void operator()(boost::system::error_code ec, std::size_t n) {
            GatherStream& s = *this->self;
            if (!s.reading_) {
                if (!ec) ec = boost::asio::error::operation_aborted;
                return std::move(this->handler)(ec, std::size_t{0});
            }
            std::size_t left = n;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
                const boost::asio::const_buffer piece(*it);
                const std::size_t take = piece.size() < left ? piece.size() : left;
                s.frames_.Take(piece.data(), take);
                left -= take;
            }
            if (s.frames_.Refused()) s.reading_ = false;
            std::move(this->handler)(ec, n);
        }
    };

    // Counts what a write of the layer below took, then completes the caller's write.
    template <class Handler>
    struct count_op : bound_op<Handler> {
        void operator()(boost::system::error_code ec, std::size_t n) {
            this->self->taken_ += n;
            std::move(this->handler)(ec, n);
        }
    };

    // The completion condition of a batch's write: all of it, in the pieces asio's own
    // transfer_all takes, counting each piece the layer below took.
    struct progress {
        GatherStream* self;
        std::size_t operator()(const boost::system::error_code& ec, std::size_t total) const {
            self->taken_ += total - self->flushed_;
            self->flushed_ = total;
            return ec ? 0 : 65536;
        }
    };

    template <class Handler>
    struct teardown_op : bound_op<Handler> {
        boost::beast::role_type role;

        // A failed write leaves the teardown to close what is left.
        void operator()(boost::system::error_code, std::size_t) {
            this->self->flushed();
            using boost::beast::websocket::async_teardown;
            async_teardown(role, this->self->next_, std::move(this->handler));
        }
    };

    // Completes the write that carried the batch with the count of its own bytes.
    template <class Handler>
    struct flush_op : bound_op<Handler> {
        std::size_t size;

        void operator()(boost::system::error_code ec, std::size_t) {
            this->self->flushed();
            std::move(this->handler)(ec, ec ? std::size_t{0} : size);
        }
    };

    void flushed() {
        flushing_ = false;
        out_.clear();
        if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
    }

    NextLayer next_;
    WsFrameCounter frames_{kWsMessagePieces, kWsSmallPiece};
    bool reading_ = true;       // false once the counter refused a message or StopReading
    std::uint64_t taken_ = 0;   // bytes the layer below took
    std::size_t flushed_ = 0;   // of the batch being written
    std::string out_;  // the bytes kept for the batch
    Mode mode_ = Mode::pass;
    bool flushing_ = false;  // out_ is being written
};

// The synchronous teardown (not used by the sessions) leaves what is gathered unsent.
template <class NextLayer>
void teardown(boost::beast::role_type role, GatherStream<NextLayer>& stream,
              boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatherStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
    stream.AsyncTeardown(role, std::forward<TeardownHandler>(handler));
}

}  // namespace Http
