#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace Processor {

// Moves what a conference keeps under its tag (its chat history, recordings, stored objects'
// scopes, its members' chat mutes, its open statistics run) to another tag, one store after the
// other in the order given, stopping at the first store that could not be changed: each store
// logs its own failure, and an order is chosen so that what a failure leaves behind is mended at
// the next start rather than undone. Runs on the calling thread; the stores outlive it.
class ConferenceStateMove {
public:
    // Moves one store's state from `from` to `to`; false when it could not be changed.
    using Step = std::function<bool(std::string_view from, std::string_view to)>;

    explicit ConferenceStateMove(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // True once every store has moved (or had nothing to move).
    bool Run(std::string_view from, std::string_view to) const;

private:
    std::vector<Step> steps_;
};

}  // namespace Processor
