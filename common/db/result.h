#pragma once

#include <string>
#include <utility>

namespace db {

// The outcome of a statement, a transaction step or an open: success, or the engine's result
// code with its message. The one success test is `db::ok(r)` (or `if (r)`); codes are for logs,
// and the conditions callers act on have names of their own, so no caller needs the engine's
// constants. Marked nodiscard: a result that is dropped must say why where it is dropped.
class [[nodiscard]] result {
public:
    result() = default;  // success
    // Code 0 is success; any other code is a failure carrying the message.
    result(int code, std::string message) : code_(code), message_(std::move(message)) {}

    explicit operator bool() const { return code_ == 0; }
    int code() const { return code_; }
    // Empty on success; the engine's text otherwise ("no such table: x", "database is locked").
    const std::string& message() const { return message_; }

    // Another connection held the database past the busy timeout.
    bool busy() const;
    // A constraint (UNIQUE, NOT NULL, CHECK, FOREIGN KEY) refused the write.
    bool constraint() const;
    // The schema object a statement would add is there already ("duplicate column name",
    // "table x already exists", "index x already exists").
    bool already_exists() const;

private:
    int code_ = 0;
    std::string message_;
};

inline bool ok(const result& r) { return static_cast<bool>(r); }

}  // namespace db
