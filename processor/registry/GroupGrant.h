#pragma once

#include <cstdint>

namespace Processor {

// Group kinds by the "grants" column of a group (NULL reads as 0): a private group (one per
// user, its personal contacts) holds exactly kGroupPrivate; a limited group has kGroupLimited.
inline constexpr uint32_t kGroupLimited = 1;
inline constexpr uint32_t kGroupPrivate = 2;

}  // namespace Processor
