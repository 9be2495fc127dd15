#pragma once

#include <cstdint>

namespace db {
class connection;
}

namespace Processor {

// Id of the first top-level group that is not a private group ("grants" 2); 0 when there is
// none. A group whose grants are NULL does not count.
int64_t GetBaseGroupId(db::connection& conn);

}  // namespace Processor
