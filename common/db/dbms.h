#pragma once

namespace db {

// Database engines, carried as int. Every caller passes sqlite; any other value selects the
// null objects.
enum class dbms : int { none = 0, sqlite = 1 };

}  // namespace db
