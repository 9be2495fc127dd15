#pragma once

// The one log capture: replaces named loggers ("System", "Error") for the life of the object with
// loggers that keep their lines in memory, readable from the test thread while other threads log.
// Objects fetch their loggers by name, so those built while a capture lives log into it.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvtest {

// What stands before each line's message.
enum class LinePrefix {
    None,            // "message"
    Level,           // "error message"
    LoggerAndLevel,  // "Error error message"
};

struct LogOptions {
    std::vector<std::string> loggers = {"System", "Error"};
    LinePrefix prefix = LinePrefix::None;
    // Lines below this level are not kept (spdlog's own default is info).
    spdlog::level::level_enum level = spdlog::level::trace;
};

class LogCapture {
public:
    LogCapture() : LogCapture(LogOptions{}) {}
    explicit LogCapture(LogOptions options) : options_(std::move(options)) {
        sink_ = std::make_shared<Sink>();
        for (const std::string& name : options_.loggers) {
            spdlog::drop(name);
            auto logger = std::make_shared<spdlog::logger>(name, sink_);
            logger->set_level(options_.level);
            spdlog::register_logger(logger);
        }
    }
    ~LogCapture() {
        for (const std::string& name : options_.loggers) spdlog::drop(name);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines of every captured logger in the order they were logged, without line ends.
    std::vector<std::string> Lines() const { return Render(sink_->Entries(), ""); }
    // Those lines, each ended by "\n".
    std::string Text() const { return Join(Lines()); }
    // The lines of one logger only, each ended by "\n".
    std::string Text(std::string_view logger) const {
        return Join(Render(sink_->Entries(), logger));
    }
    std::string System() const { return Text("System"); }
    std::string Error() const { return Text("Error"); }

    // How many lines contain part.
    std::size_t Count(std::string_view part) const {
        const auto all = Lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }
    bool Contains(std::string_view part) const { return Text().find(part) != std::string::npos; }
    // How often part stands in text (non-overlapping): with a part ending in "\n", the number of
    // whole lines that end with it.
    static std::size_t CountLines(std::string_view text, std::string_view part) {
        std::size_t n = 0;
        for (std::size_t pos = text.find(part); pos != std::string_view::npos;
             pos = text.find(part, pos + part.size())) {
            ++n;
        }
        return n;
    }

    // Text() so far; the lines are forgotten.
    std::string Take() { return Join(Render(sink_->Take(), "")); }

private:
    struct Entry {
        std::string logger;
        spdlog::level::level_enum level;
        std::string message;
    };

    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Entry> Entries() {
            std::lock_guard lock(mutex_);
            return entries_;
        }
        std::vector<Entry> Take() {
            std::lock_guard lock(mutex_);
            return std::exchange(entries_, {});
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            entries_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                                msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Entry> entries_;  // guarded by mutex_
    };

    // The entries of one logger (all when logger is empty) as lines.
    std::vector<std::string> Render(const std::vector<Entry>& entries,
                                    std::string_view logger) const {
        std::vector<std::string> lines;
        for (const Entry& e : entries) {
            if (!logger.empty() && e.logger != logger) continue;
            std::string line;
            if (options_.prefix == LinePrefix::LoggerAndLevel) line = e.logger + " ";
            if (options_.prefix != LinePrefix::None) {
                const auto level = spdlog::level::to_string_view(e.level);
                line.append(level.data(), level.size()).append(" ");
            }
            lines.push_back(line + e.message);
        }
        return lines;
    }
    static std::string Join(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        return out;
    }

    LogOptions options_;
    std::shared_ptr<Sink> sink_;
};

// How often part occurs in text.
inline std::size_t CountOf(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    if (part.empty()) return n;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

}  // namespace mvtest
