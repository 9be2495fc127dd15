/*
 * Looks up the base group with one scalar query; in SQL, NULL <> 2 is not true, which drops NULL
 * grants.
 */
#include "processor/core/GroupQueries.h"

#include "common/db/connection.h"
#include "processor/registry/GroupGrant.h"

namespace Processor {

db::scalar_result<int64_t> GetBaseGroupId(db::connection& conn) {
    return db::scalar<int64_t>(conn, "select id from groups where parent_id = 0 and grants <> ?",
                               static_cast<int64_t>(kGroupPrivate));
}

}  // namespace Processor
