/*
 * Draws fresh random digits at each call, so callers must keep the result.
 */
#include "processor/registry/SetAsideKey.h"

#include "common/Random.h"

namespace Processor {

std::string SetAsideKey(std::string_view tag) {
    return std::string(tag) + "#" + Common::RandomHex(8);
}

}  // namespace Processor
