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
#include <memory>
#include <utility>

#include "common/FileHandle.h"

namespace Http {

// A body that streams a byte range of an open file in pieces of 64 KiB; the file is never
// read whole into memory. The file is read by position only (never through the descriptor's
// own offset), so the value may share it with others who read it; the descriptor is closed
// when its last holder lets go.
struct ranged_file_body {
    class value_type {
    public:
        // Sends length bytes of the open file from offset. False when the file is not open.
        bool assign(std::shared_ptr<const Common::FileHandle> file, std::uint64_t offset,
                    std::uint64_t length) {
            close();
            if (!file || !file->IsOpen()) return false;
            file_ = std::move(file);
            offset_ = offset;
            remaining_ = length;
            return true;
        }
        // Opens path and sends length bytes of it from offset. False when it cannot be opened.
        bool open(const char* path, std::uint64_t offset, std::uint64_t length) {
            auto file =
                std::make_shared<const Common::FileHandle>(::open(path, O_RDONLY | O_CLOEXEC));
            return assign(std::move(file), offset, length);
        }
        void close() {
            file_.reset();
            offset_ = 0;
            remaining_ = 0;
        }
        bool is_open() const { return file_ != nullptr; }
        int fd() const { return file_ ? file_->Get() : -1; }
        std::uint64_t offset() const { return offset_; }
        std::uint64_t remaining() const { return remaining_; }
        // A HEAD reply keeps the header but sends none of the bytes.
        void skip_body() { remaining_ = 0; }

    private:
        std::shared_ptr<const Common::FileHandle> file_;
        std::uint64_t offset_ = 0;
        std::uint64_t remaining_ = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.remaining(); }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), offset_(body.offset()), remaining_(body.remaining()) {}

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
                const ssize_t n =
                    ::pread(body_.fd(), buf_ + got, want - got, static_cast<off_t>(offset_ + got));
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
            offset_ += got;
            remaining_ -= got;
            return std::make_pair(const_buffers_type(buf_, got), remaining_ != 0);
        }

    private:
        value_type& body_;
        std::uint64_t offset_;
        std::uint64_t remaining_;
        char buf_[65536];  // lives in the write operation's state, on the heap
    };
};

}  // namespace Http
