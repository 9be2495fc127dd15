#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace db::sqlite {

class connection;

// The calling thread's open connections, by file path, for db::connection's reuse::thread.
// A connection is taken out while it is in use and given back afterwards, so the thread that
// owns the cache is the only one using it; another thread may only close what lies unused
// (close_all). Bounded: the least recently used goes first.
class connection_cache {
public:
    // Whether connections to the path may be kept: files only, not in-memory databases (each
    // open of which is a database of its own).
    static bool cacheable(std::string_view path);

    // The calling thread's cache.
    static connection_cache& of_this_thread();

    // An unused connection to the file at path, or null. A connection whose file has been
    // removed or replaced since it was opened is closed instead.
    std::unique_ptr<connection> take(const std::string& path);
    // Keeps the connection for the next take, unless it is broken, inside a transaction, or
    // was taken or opened (generation) before close_all ran.
    void give_back(const std::string& path, std::unique_ptr<connection> conn, uint64_t generation);

    // Whether the path is held on this thread (see hold).
    bool held(const std::string& path) const;
    // Holds conn, a connection to the path checked like one that take hands out, until release:
    // meanwhile take gives it out again at once, without the check for a replaced file, and
    // give_back returns it to the hold. A take while it is out gets another connection, as
    // without the hold. False (and conn closed) when the path is held already, conn is not
    // usable or close_all ran since generation.
    bool hold(const std::string& path, std::unique_ptr<connection> conn, uint64_t generation);
    // The held connection while it is in the hold (not out), or null.
    connection* held_in(const std::string& path);
    // Ends the hold (and a read snapshot left open on it): the connection, when it is not out,
    // goes to the cache as by give_back.
    void release(const std::string& path);

    // Counts the calls of close_all; a connection taken or opened under an older count is not
    // kept.
    static uint64_t generation();
    // Closes the unused connections of every thread's cache; those in use are closed when
    // given back.
    static void close_all();

    ~connection_cache();

private:
    struct Impl;
    connection_cache();
    std::unique_ptr<Impl> impl_;
};

}  // namespace db::sqlite
