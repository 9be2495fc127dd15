#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace db {
class connection;
}
namespace Proto::LOAD_MESSAGES {
struct Command;
}

namespace Processor {

// The query plan (EXPLAIN QUERY PLAN's detail lines) of the two statements that answer one
// history page: the page's keys, then the chat's total. The chat is taken as allowed, so that
// both statements are built whoever `user` is. For the tests and benchmarks that check that a
// page reads its indexes only.
std::vector<std::string> ExplainHistoryPage(db::connection& conn,
                                            const Proto::LOAD_MESSAGES::Command& r, int64_t user);

}  // namespace Processor
