/*
 * Gives the administration handlers the main database's path, a log line for failed reads, the
 * check that guards owner rights, and the status and text for a group edit's outcome.
 * OwnerRuleRefusal relies on CountOwners, which opens its own connection on the path from
 * MainDbPath. Both refusal functions return an empty string when the change may stand and leave
 * `code` untouched then, so it is meaningful only beside a text.
 */
#include "processor/admin/AdminDirectory.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"
#include "common/Settings.h"
#include "common/db/connection.h"
#include "common/db/scalar.h"
#include "processor/IProcessor.h"
#include "processor/core/DatabasePaths.h"

namespace Processor::AdminDirectory {

std::string MainDbPath() {
    const std::string main = Common::Read(Common::Settings::kMainDb);
    return ResolveDatabasePath(main, main);
}

void LogFailedRead(std::string_view what, const db::result& r) {
    if (r) return;
    Common::GetLogger(Common::kErrorLogger)
        ->error("API::{0} :: The main database could not be read: {1}", what, r.message());
}

int64_t CountOwners() {
    db::connection conn(db::dbms::sqlite, MainDbPath());
    const auto count = db::scalar<int64_t>(
        conn, "select count(*) from clients where deleted is null and (grants & ?) != 0",
        static_cast<int64_t>(kOwnerBit));
    // A failed count gives -1, which also meets the `<= 1` test in OwnerRuleRefusal: while owners
    // cannot be counted, none can be removed.
    return count.has_value() ? *count : -1;
}

std::string OwnerRuleRefusal(uint32_t caller, int64_t before, int64_t after, int* code) {
    const bool callerIsOwner = (caller & kOwnerBit) != 0;
    const bool targetIsOwner = before >= 0 && (before & kOwnerBit) != 0;
    const bool deleting = after == -2;
    // XOR leaves the bits that differ. A new account (-1) counts as 0, so granting it any owner
    // bit is a change.
    const bool bitsChange =
        after >= 0 &&
        ((static_cast<uint32_t>(after) ^ static_cast<uint32_t>(before < 0 ? 0 : before)) &
         kOwnerBits) != 0;
    if (!callerIsOwner && (targetIsOwner || bitsChange)) {
        *code = 403;
        return "Only owners change owner rights";
    }
    const bool losesOwner = targetIsOwner && (deleting || (after >= 0 && (after & kOwnerBit) == 0));
    // Counted before the change is stored, and only when an owner would be lost: 2 lets it
    // through, 1 refuses.
    if (losesOwner && CountOwners() <= 1) {
        *code = 409;
        return "The last owner is kept";
    }
    return {};
}

std::string GroupEditRefusal(EditResult result, int* code) {
    switch (result) {
        case EditResult::Stored:
            return {};
        case EditResult::NotFound:
            *code = 404;
            return "Group not found";
        case EditResult::Refused:
            *code = 400;
            return "A group cannot be placed below itself";
        case EditResult::NoParent:
            *code = 400;
            return "Parent group not found";
        case EditResult::NoOwner:
            *code = 400;
            return "Group owner not found";
        case EditResult::NoMember:
            *code = 400;
            return "Group member not found";
        // Shares the 500 below with any value not listed here.
        case EditResult::Failed:
            break;
    }
    *code = 500;
    return "Group was not stored";
}

}  // namespace Processor::AdminDirectory
