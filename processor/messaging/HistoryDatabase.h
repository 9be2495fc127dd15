#pragma once

#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace Processor {

// Opens history.db at path and makes what is missing of its tables, indexes and chat counts;
// false (logged as critical) when the file does not read as a database or a table cannot be
// made. `made`, when given, tells whether the history was made here (it held no messages
// table): such a history knows nothing of the chats before it. On the service thread at start.
bool EnsureHistoryDatabase(const std::string& path, spdlog::logger& system, spdlog::logger& error,
                           bool* made = nullptr);

// Moves a conference's chat history in history.db at path from one tag to another; true with
// nothing to do when the path is empty (no history database), false when the change failed.
bool MoveConferenceHistory(const std::string& path, std::string_view from, std::string_view to);

}  // namespace Processor
