#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/db/result.h"

namespace db {

// One prepared statement. Parameter and column indexes are 0-based. Outside values enter the
// statement only through set(), never through its text. The first failure of a run (the
// prepare, a bind or a step) is kept until finish() or reset() reports it; a statement whose
// prepare or bind failed is not stepped at all.
class i_query {
public:
    virtual ~i_query() = default;
    virtual int prepare(std::string_view sql) = 0;
    virtual int set(size_t index, int value) = 0;
    virtual int set(size_t index, int64_t value) = 0;
    virtual int set(size_t index, double value) = 0;
    // The text is copied at once; the caller's buffer may go right after the call.
    virtual int set(size_t index, std::string_view value) = 0;
    virtual int set_null(size_t index) = 0;
    // True when a result row is available; completion and errors both give false (reset()
    // then tells which).
    virtual bool step() = 0;
    // Ends the run (the statement can be bound and stepped again) and gives the engine's code of
    // its first failure, else 0. Without a statement (a failed or missing prepare) it is never 0.
    virtual int reset() = 0;
    // reset() with the engine's message: success when the run completed or the caller stopped
    // reading early.
    virtual result finish() = 0;
    virtual int get_int32(size_t index) = 0;
    virtual int64_t get_int64(size_t index) = 0;
    virtual double get_double(size_t index) = 0;
    virtual std::string get_string(size_t index) = 0;
    virtual bool get_null(size_t index) = 0;
    virtual void close() = 0;

    // Keeps string literals and std::string on the text overload rather than a numeric one.
    int set(size_t index, const char* value) { return set(index, std::string_view(value)); }
    int set(size_t index, const std::string& value) { return set(index, std::string_view(value)); }
};

}  // namespace db
