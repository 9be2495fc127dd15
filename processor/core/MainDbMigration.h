#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}
namespace db {
class connection;
}

namespace Processor {

// Brings the main database to the latest schema version, one step of a fixed ladder at a
// time, each step in its own transaction. An empty database first gets the base tables the
// ladder starts from. A step whose statement fails for any reason but "duplicate column" or
// "already exists" is rolled back and stops the migration with the version left where it was.
// Runs on the start-up thread before anything else uses the database.
class MainDbMigration {
public:
    static constexpr std::string_view kBaseVersion = "1.4.180428";
    static constexpr std::string_view kLatestVersion = "3.0.261217";

    MainDbMigration(std::string path, std::shared_ptr<spdlog::logger> system,
                    std::shared_ptr<spdlog::logger> error);

    // False when the database cannot be opened, the base tables cannot be created or a step
    // failed (all logged). A version not on the ladder is left alone with a warning: true.
    bool Run();

    // Creates the base tables at the base version, with the enterprise rows the first-run
    // bookkeeping updates and the sequence rows of the id tables, in one transaction. For an
    // empty database; false with the reason in error when a statement failed.
    static bool CreateBaseSchema(db::connection& conn, std::string& error);

private:
    std::string path_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Processor
