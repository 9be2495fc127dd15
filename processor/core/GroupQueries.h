#pragma once

#include <cstdint>

#include "common/db/scalar.h"

namespace Processor {

// Id of the first top-level group that is not a private group ("grants" 2); no value when
// there is none. A group whose grants are NULL does not count.
db::scalar_result<int64_t> GetBaseGroupId(db::connection& conn);

}  // namespace Processor
