/*
 * Reads both clocks one after the other during static initialisation, in order of definition.
 */
#include "processor/admin/ServerStart.h"

namespace Processor {

const std::chrono::system_clock::time_point ServerStartedAtSystem =
    std::chrono::system_clock::now();
const std::chrono::steady_clock::time_point ServerStartedAtSteady =
    std::chrono::steady_clock::now();

}  // namespace Processor
