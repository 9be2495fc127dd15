#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace Http {

// A body that streams a byte range of an open file in pieces of 64 KiB; the file is never
// read whole into memory. The value owns the descriptor and closes it when destroyed.
struct ranged_file_body {
    class value_type {
    public:
        value_type() = default;
        ~value_type() { close(); }
        value_type(value_type&& other) noexcept
            : fd_(std::exchange(other.fd_, -1)),
              file_size_(other.file_size_),
              remaining_(std::exchange(other.remaining_, 0)) {}
        value_type& operator=(value_type&& other) noexcept {
            if (this != &other) {
                close();
                fd_ = std::exchange(other.fd_, -1);
                file_size_ = other.file_size_;
                remaining_ = std::exchange(other.remaining_, 0);
            }
            return *this;
        }
        value_type(const value_type&) = delete;
        value_type& operator=(const value_type&) = delete;

        // Opens path and positions it at offset; length bytes are then to be sent. False when
        // the file cannot be opened or positioned.
        bool open(const char* path, std::uint64_t offset, std::uint64_t length) {
            close();
            fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return false;
            const off_t end = ::lseek(fd_, 0, SEEK_END);
            file_size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
            if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
                close();
                return false;
            }
            remaining_ = length;
            return true;
        }
        void close() {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        bool is_open() const { return fd_ >= 0; }
        int fd() const { return fd_; }
        std::uint64_t file_size() const { return file_size_; }
        std::uint64_t remaining() const { return remaining_; }
        // A HEAD reply keeps the header but sends none of the bytes.
        void skip_body() { remaining_ = 0; }

    private:
        int fd_ = -1;
        std::uint64_t file_size_ = 0;
        std::uint64_t remaining_ = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.remaining(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), remaining_(body.remaining()) {}

        void init(boost::system::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (remaining_ == 0) return boost::none;
            if (!body_.is_open()) {
                ec = boost::system::error_code(EBADF, boost::system::system_category());
                return boost::none;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, sizeof buf_));
            std::size_t got = 0;
            while (got < want) {
                const ssize_t n = ::read(body_.fd(), buf_ + got, want - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    ec = boost::system::error_code(errno, boost::system::system_category());
                    return boost::none;
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got == 0) {
                ec = boost::beast::http::error::short_read;
                return boost::none;
            }
            remaining_ -= got;
            return std::make_pair(const_buffers_type(buf_, got), remaining_ != 0);
        }

    private:
        value_type& body_;
        std::uint64_t remaining_;
        char buf_[65536];  // lives in the write operation's state, on the heap
    };
};

}  // namespace Http
