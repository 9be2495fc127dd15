#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

// Two named loggers, "System" for events and "Error" for errors, share a rotating log file and
// the console. Code fetches them by name in its .cpp files (GetLogger below).
namespace Common {

constexpr std::string_view kSystemLogger = "System";
constexpr std::string_view kErrorLogger = "Error";

// Creates and registers both loggers with the given level (0 trace .. 6 off). An empty path, or
// one CheckAllowFileWrite refuses, means console only. Call once, on the main thread, before
// other threads exist.
void CreateLogger(std::string_view path, int level);

// CreateLogger with the settings of section User: LogOnlyConsole, LogFilePath + "/mvserver.log",
// LogLevel, and MV_LOGLEVEL over LogLevel when that variable is set at all. The log folder is
// made (0700) when missing; when it cannot be, the loggers are console only, the reason is
// logged on the Error logger and the result is false.
bool CreateLoggerFromConfig();

// Ends the console copy that a service with a log file keeps only while it starts (when standard
// output is no terminal): called once the service is ready.
void EndStartupConsole();

// Flushes and unregisters every logger (end of the process entry).
void DropLoggers();

// Whether the process may create or write the file at path (effective ids).
bool CheckAllowFileWrite(std::string_view path);

// ~/.<name>/<name>.log, with the home directory expanded.
std::string GetLogFileName(std::string_view name);

// The registered logger of that name; before CreateLogger (in tests, tools) a logger that
// discards everything, so callers never hold a null pointer.
std::shared_ptr<spdlog::logger> GetLogger(std::string_view name);

}  // namespace Common
