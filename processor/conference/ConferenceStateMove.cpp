/*
 * Calls each step in turn with both tags; an empty list yields true.
 */
#include "processor/conference/ConferenceStateMove.h"

namespace Processor {

bool ConferenceStateMove::Run(std::string_view from, std::string_view to) const {
    for (const Step& step : steps_) {
        if (!step(from, to)) return false;
    }
    return true;
}

}  // namespace Processor
