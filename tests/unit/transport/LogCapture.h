/*
 * Keeps the text of two named spdlog loggers in memory so that a test can compare it. Construction
 * puts fresh loggers under both names, the accessors return what has been written since then, and
 * destruction takes the names out of the registry again.
 */
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

// Registers the "System" and "Error" loggers with string sinks for the lifetime of the object,
// so that objects built meanwhile log into them. Lines are written bare ("%v").
class LogCapture {
public:
    LogCapture() {
        system_ = Make("System", systemOut_);
        error_ = Make("Error", errorOut_);
    }
    ~LogCapture() {
        spdlog::drop("System");
        spdlog::drop("Error");
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string System() const {
        system_->flush();
        return systemOut_.str();
    }
    std::string Error() const {
        error_->flush();
        return errorOut_.str();
    }
    static size_t CountLines(const std::string& text, const std::string& part) {
        size_t n = 0;
        // Matches don't overlap: "aa" is found twice in "aaaa". The part must not be empty, or the
        // search would stay at one position.
        for (size_t pos = text.find(part); pos != std::string::npos;
             pos = text.find(part, pos + part.size())) {
            ++n;
        }
        return n;
    }

private:
    static std::shared_ptr<spdlog::logger> Make(const std::string& name, std::ostringstream& out) {
        // Registering a name that is still taken throws in spdlog, so a leftover logger goes
        // first.
        spdlog::drop(name);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        auto logger = std::make_shared<spdlog::logger>(name, sink);
        logger->set_pattern("%v");
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
        return logger;
    }

    // Sinks refer to these streams, so they're declared before the loggers and destroyed after
    // them.
    std::ostringstream systemOut_;
    std::ostringstream errorOut_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};
