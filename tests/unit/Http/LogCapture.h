#pragma once

// Replaces one named logger ("System" or "Error") for the life of the object with one that keeps
// "level text" lines in memory, readable from the test thread while I/O threads log.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace mvtest {

class LogCapture {
public:
    explicit LogCapture(std::string name) : name_(std::move(name)) {
        sink_ = std::make_shared<Sink>();
        spdlog::drop(name_);
        auto logger = std::make_shared<spdlog::logger>(name_, sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(name_); }

    std::vector<std::string> lines() const { return sink_->lines(); }
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }
    std::size_t count(const std::string& part) const {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                             std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;  // guarded by mutex_
    };
    std::string name_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace mvtest
