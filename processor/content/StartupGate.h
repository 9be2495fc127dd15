#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Processor {

// What a removal at start relies on: the evidence that what goes is garbage. Each names, in
// the gate's table, the databases that must be able to speak for it.
enum class Evidence {
    kStagedWrite,       // a file a write staged and never published (".~" in its name)
    kUnfinishedUpload,  // an upload or a new id's claim unfinished past its lifetime, or cancelled
    kUnsharedUpload,    // an upload shared in no chat and linked by no live message, past its
                        // lifetime
    kMessageDeleted,    // a chat object whose linking message was deleted (a deleted message
                        // links it, or the deletion's own record names it) and no live one links
    kNoMessageLinks,    // a chat object no message links at all: set aside, not deleted
    kFileAbsent,        // a ready row whose file is absent from a folder carrying its marker
    kDeadClaim,         // a new id's claim whose write made no file
    kUnnamedFile,       // an object file no row names: set aside, not deleted
};

// The one gate of the start-up clean-up. Every removal (and every setting aside) the start
// makes is passed through it with its evidence: it goes only when the databases that evidence
// needs can speak for it (storage.db for every row and file it judges, the history for what
// messages link) and no step has held that evidence back (a step that would remove many at
// once); whatever the gate keeps is counted and said. One gate per start, on the start-up
// thread.
class StartupGate {
public:
    static constexpr std::size_t kEvidenceCount = 8;

    // `aside` is the folder of the root that what this start sets aside is moved into.
    StartupGate(std::string aside, spdlog::logger& system, spdlog::logger& error);

    const std::string& Aside() const { return aside_; }

    // What the start found; until told, neither database speaks.
    void StorageSpeaks(bool speaks, std::string why);
    void HistorySpeaks(bool speaks, std::string why);
    // Keeps everything on this evidence for the rest of the start, and says why.
    void Hold(Evidence evidence, std::string why);
    // Whether a removal on this evidence may go.
    bool Permits(Evidence evidence) const;
    // Why the gate keeps what rests on this evidence; empty when it lets it go.
    std::string Why(Evidence evidence) const;
    // Runs `removal` of `what` when permitted, and counts what came of it; `removal` returns
    // false with its reason when it failed (then logged). True when it went.
    bool Pass(Evidence evidence, std::string_view what,
              const std::function<bool(std::string& failure)>& removal);
    // For a sweep that removes many at once: whether one more may go on this evidence (counted
    // as kept when not); what the sweep then did is told with Tally.
    bool Ask(Evidence evidence);
    void Tally(Evidence evidence, std::size_t done, std::size_t failed);
    // The start-up's closing lines: per evidence what went, what failed, what was kept.
    void Report() const;

private:
    struct Fact {
        bool speaks = false;
        std::string why = "not looked at";
    };
    struct Counts {
        std::size_t done = 0;
        std::size_t failed = 0;
        std::size_t kept = 0;
        std::string held;  // why the evidence was held back; empty when it was not
    };
    std::string aside_;
    spdlog::logger& system_;
    spdlog::logger& error_;
    Fact storage_;
    Fact history_;
    std::array<Counts, kEvidenceCount> tallies_{};
};

}  // namespace Processor
