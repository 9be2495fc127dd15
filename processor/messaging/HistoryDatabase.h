#pragma once

#include <string>

namespace spdlog {
class logger;
}

namespace Processor {

// Opens history.db at path and makes what is missing of its tables, indexes and chat counts;
// false (logged as critical) when the file does not read as a database or a table cannot be
// made. On the service thread at start.
bool EnsureHistoryDatabase(const std::string& path, spdlog::logger& system, spdlog::logger& error);

}  // namespace Processor
