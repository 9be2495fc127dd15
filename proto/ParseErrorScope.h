#pragma once

#include <cstdint>

namespace Common {
class LogThrottle;
class SourceLogThrottle;
}

namespace Proto {

// The records log their own parse errors, on the thread that parses. A peer that keeps sending
// broken frames must not fill the log, so a read loop puts each message's parse under a scope
// holding its connection's throttle: while the scope lives on this thread the records' error
// lines pass through that throttle, and the scope learns whether any record refused the text.
// Scopes do not nest; without one every line is written.
class ParseErrorScope {
public:
    explicit ParseErrorScope(Common::LogThrottle& throttle);
    // The lines go through `throttle` as lines of `source` (the peer's address).
    ParseErrorScope(Common::SourceLogThrottle& throttle, uint64_t source);
    ~ParseErrorScope();
    ParseErrorScope(const ParseErrorScope&) = delete;
    ParseErrorScope& operator=(const ParseErrorScope&) = delete;

    // Whether a record reported a parse error while the scope lived.
    bool failed() const { return failed_; }

private:
    friend bool ParseErrorLineAllowed();
    Common::LogThrottle* throttle_ = nullptr;
    Common::SourceLogThrottle* sourceThrottle_ = nullptr;
    uint64_t source_ = 0;
    ParseErrorScope* previous_;
    bool failed_ = false;
};

// Called by a record that is about to log a parse error: marks the current scope failed and
// says whether the line may be written (a line about the lines held back goes first).
bool ParseErrorLineAllowed();

}  // namespace Proto
