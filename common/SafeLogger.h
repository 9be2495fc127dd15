#pragma once

#include <memory>
#include <string>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace Common {

// A logger over the given sinks that writes every message safe for one log line: escaped as
// EscapeForLog escapes and cut at kLogLineBytes (common/LogText.h). CreateLogger's loggers are
// made by it; so is any other logger the process builds.
std::shared_ptr<spdlog::logger> MakeSafeLogger(
    std::string name, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

}  // namespace Common
