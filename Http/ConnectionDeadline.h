#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace Http {

// Every deadline of one connection on a single timer. The session stores when its pending read
// and its pending write must end; setting or clearing one is a clock read and a comparison. The
// timer is armed for the earliest deadline only when none is armed or the new one comes sooner,
// and when it fires it looks at the stored deadlines again: one that has moved later re-arms it,
// one that has passed ends the connection through the owner's on_deadline() (which closes the
// socket, so that the pending operations end with an error; read_expired() and write_expired()
// then tell a deadline from other errors). Used on the connection's I/O thread only. The timer's handler holds the
// owner weakly: an armed deadline never keeps a finished connection alive.
class connection_deadline {
public:
    using clock = std::chrono::steady_clock;

    explicit connection_deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}

    // The pending read (or write) must end within d from now. Both: a stage such as a TLS
    // handshake that reads and writes. Owner derives from enable_shared_from_this and has
    // on_deadline().
    template <class Owner>
    void read_within(Owner& owner, clock::duration d) {
        read_ = clock::now() + d;
        arm(owner);
    }
    template <class Owner>
    void write_within(Owner& owner, clock::duration d) {
        write_ = clock::now() + d;
        arm(owner);
    }
    template <class Owner>
    void both_within(Owner& owner, clock::duration d) {
        read_ = write_ = clock::now() + d;
        arm(owner);
    }
    // No read (write) is pending any more; a timer armed for it stays and finds nothing due.
    void clear_read() { read_ = clock::time_point::max(); }
    void clear_write() { write_ = clock::time_point::max(); }
    void clear() { read_ = write_ = clock::time_point::max(); }

    // The read (write) deadline passed and the owner was told: an error of the pending read
    // (write) is the deadline's.
    bool read_expired() const { return read_expired_; }
    bool write_expired() const { return write_expired_; }

private:
    clock::time_point due() const { return read_ < write_ ? read_ : write_; }

    template <class Owner>
    void arm(Owner& owner) {
        if (read_expired_ || write_expired_) return;
        const auto at = due();
        // A timer armed for no later than this finds the deadline when it fires.
        if (armed_ && armed_at_ <= at) return;
        armed_ = true;
        armed_at_ = at;
        // Moving the expiry cancels the earlier wait, whose handler then does nothing.
        timer_.expires_at(at);
        timer_.async_wait([this, weak = owner.weak_from_this(),
                           at](const boost::system::error_code& ec) {
            if (ec) return;
            const auto self = weak.lock();
            if (!self) return;
            on_timer(*self, at);
        });
    }

    template <class Owner>
    void on_timer(Owner& owner, clock::time_point at) {
        // A wait replaced by a sooner one, whose cancellation raced with its expiry.
        if (!armed_ || at != armed_at_) return;
        armed_ = false;
        const auto next = due();
        if (next == clock::time_point::max()) return;
        const auto now = clock::now();
        if (next > now) return arm(owner);
        read_expired_ = read_ <= now;
        write_expired_ = write_ <= now;
        owner.on_deadline();
    }

    boost::asio::steady_timer timer_;
    clock::time_point read_ = clock::time_point::max();
    clock::time_point write_ = clock::time_point::max();
    clock::time_point armed_at_{};
    bool armed_ = false;
    bool read_expired_ = false;
    bool write_expired_ = false;
};

// An action that ends the owner's connection from any thread: it posts owner.on_deadline() (which
// closes the socket) to the connection's executor, if the owner still lives by then. Given to
// the connection limiter, which closes half-open connections to make room.
template <class Owner>
std::function<void()> close_from_afar(Owner& owner, const boost::asio::any_io_executor& ex) {
    return [weak = owner.weak_from_this(), ex] {
        boost::asio::post(ex, [weak] {
            if (const auto self = weak.lock()) self->on_deadline();
        });
    };
}

}  // namespace Http
