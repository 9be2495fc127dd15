#include "processor/content/StartupGate.h"

#include <spdlog/spdlog.h>

namespace Processor {
namespace {

// What each evidence needs, and how the start's lines name it.
struct Rule {
    Evidence evidence;
    bool needs_storage;  // the storage database names the rows and files it judges
    bool needs_history;  // the history tells which messages link what
    bool sets_aside;     // what goes is moved into the set-aside folder, not deleted
    std::string_view says;
};
constexpr std::array<Rule, StartupGate::kEvidenceCount> kRules{{
    {Evidence::kStagedWrite, false, false, false, "staged by a write that never finished"},
    {Evidence::kUnfinishedUpload, true, false, false,
     "an upload or claim unfinished past its lifetime, or cancelled"},
    {Evidence::kUnsharedUpload, true, true, false,
     "an upload shared in no chat, linked by no live message, past its lifetime"},
    {Evidence::kMessageDeleted, true, true, false,
     "a chat object whose message was deleted, linked by no live message"},
    {Evidence::kNoMessageLinks, true, true, true, "a chat object no message links"},
    {Evidence::kFileAbsent, true, false, false,
     "a row whose file is absent from a folder carrying its marker"},
    {Evidence::kDeadClaim, true, false, false, "a claim whose write made no file"},
    {Evidence::kUnnamedFile, true, false, true, "a file no row names"},
}};

// The table is indexed by the evidence.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<std::size_t>(kRules[i].evidence) != i) return false;
    }
    return true;
}
static_assert(InOrder());

const Rule& RuleOf(Evidence evidence) { return kRules[static_cast<std::size_t>(evidence)]; }

}  // namespace

StartupGate::StartupGate(std::string aside, spdlog::logger& system, spdlog::logger& error)
    : aside_(std::move(aside)), system_(system), error_(error) {}

void StartupGate::StorageSpeaks(bool speaks, std::string why) {
    storage_ = {speaks, std::move(why)};
}

void StartupGate::HistorySpeaks(bool speaks, std::string why) {
    history_ = {speaks, std::move(why)};
}

void StartupGate::Hold(Evidence evidence, std::string why) {
    tallies_[static_cast<std::size_t>(evidence)].held = std::move(why);
}

std::string StartupGate::Why(Evidence evidence) const {
    const Rule& rule = RuleOf(evidence);
    if (rule.needs_storage && !storage_.speaks) return "the storage database " + storage_.why;
    if (rule.needs_history && !history_.speaks) return "the history " + history_.why;
    return tallies_[static_cast<std::size_t>(evidence)].held;
}

bool StartupGate::Permits(Evidence evidence) const { return Why(evidence).empty(); }

bool StartupGate::Pass(Evidence evidence, std::string_view what,
                       const std::function<bool(std::string& failure)>& removal) {
    Counts& tally = tallies_[static_cast<std::size_t>(evidence)];
    if (!Permits(evidence)) {
        ++tally.kept;
        return false;
    }
    std::string failure;
    if (!removal(failure)) {
        ++tally.failed;
        error_.error("Storage start-up could not {0} {1} ({2}): {3}",
                     RuleOf(evidence).sets_aside ? "set aside" : "remove", what,
                     RuleOf(evidence).says, failure);
        return false;
    }
    ++tally.done;
    return true;
}

bool StartupGate::Ask(Evidence evidence) {
    if (Permits(evidence)) return true;
    ++tallies_[static_cast<std::size_t>(evidence)].kept;
    return false;
}

void StartupGate::Tally(Evidence evidence, std::size_t done, std::size_t failed) {
    Counts& tally = tallies_[static_cast<std::size_t>(evidence)];
    tally.done += done;
    tally.failed += failed;
}

void StartupGate::Report() const {
    for (const Rule& rule : kRules) {
        const Counts& tally = tallies_[static_cast<std::size_t>(rule.evidence)];
        const std::string_view action = rule.sets_aside ? "set aside" : "removed";
        if (tally.done != 0) {
            if (rule.sets_aside) {
                error_.warn("Storage start-up {0} {1} (evidence: {2})", action, tally.done,
                            rule.says);
            } else {
                system_.info("Storage start-up {0} {1} (evidence: {2})", action, tally.done,
                             rule.says);
            }
        }
        if (tally.failed != 0) {
            error_.error("Storage start-up could not {0} {1} (evidence: {2})",
                         rule.sets_aside ? "set aside" : "remove", tally.failed, rule.says);
        }
        if (tally.kept != 0) {
            error_.warn("Storage start-up kept {0} it may not judge (evidence: {1}): {2}",
                        tally.kept, rule.says, Why(rule.evidence));
        }
    }
}

}  // namespace Processor
