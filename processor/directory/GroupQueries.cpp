/*
 * Runs one select and takes just its first row, giving 0 when the step yields no row.
 */
#include "processor/directory/GroupQueries.h"

#include "common/db/connection.h"
#include "common/db/query.h"

namespace Processor {

int64_t GetBaseGroupId(db::connection& conn) {
    db::query q(conn);
    q.prepare("select id from groups where parent_id = 0 and grants <> 2");
    return q.step() ? q.get_int64(0) : 0;
}

}  // namespace Processor
