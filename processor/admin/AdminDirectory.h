#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "processor/registry/UserGrant.h"

namespace db {
class result;
}
namespace Processor {
enum class EditResult;
}

// What the administration API's user and group handlers share: where the main database is, and
// the rule that guards owner rights.
namespace Processor::AdminDirectory {

// Bits 20 to 25 of the user grant word: the owner's and administrator's rights and the rights
// only they hand out.
inline constexpr uint32_t kOwnerBits = kGrantOwnerRights;
inline constexpr uint32_t kOwnerBit = kGrantPlatformOwner;

// The main database as the core resolves it (key MainDb of section Db).
std::string MainDbPath();

// A listing's read that ended in failure, on "Error": the listing answers with what it read.
void LogFailedRead(std::string_view what, const db::result& r);

// Live users holding the owner bit; -1 when they could not be counted.
int64_t CountOwners();

// Empty when a caller with grant word `caller` may give `target` (stored grants `before`,
// -1 for a new account) the grant word `after` (-1: unchanged), or delete it (`after` = -2).
// Else the refusal: 403 when a non-owner touches an owner account or owner bits, 409 when the
// change would leave no live owner. `code` receives the status.
std::string OwnerRuleRefusal(uint32_t caller, int64_t before, int64_t after, int* code);

// Empty when the core stored a group edit; else the refusal's text, with its status in `code`
// (404 no such group, 400 a group placed below itself, 500 a failed write).
std::string GroupEditRefusal(EditResult result, int* code);

}  // namespace Processor::AdminDirectory
