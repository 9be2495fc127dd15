#include "common/Logger.h"

#include <fcntl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/Config.h"
#include "common/FSHelpers.h"
#include "common/LogText.h"
#include "common/SafeLogger.h"
#include "common/Settings.h"
#include "common/SourceLogThrottle.h"
#include "common/tov/path_tools.h"

namespace Common {
namespace {

constexpr size_t kMaxFileSize = 5242880;
constexpr size_t kMaxFiles = 3;
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr mode_t kLogFileMode = 0640;

// The log file is created by us, not by the library, so that it is never world-writable
// whatever the process's file-creation mask.
void PreCreate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
    if (fd >= 0) ::close(fd);
}

// Every message passes here on its way to the sinks: a message with a control character, DEL or
// invalid UTF-8 is written escaped, and one longer than kLogLineBytes is cut, whatever the call
// site passed. Messages with nothing to change go on as they are.
class SafeLineLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

    std::shared_ptr<spdlog::logger> clone(std::string name) override {
        auto copy = std::make_shared<SafeLineLogger>(*this);
        copy->name_ = std::move(name);
        return copy;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        if (IsLogLineSafe(payload)) return spdlog::logger::sink_it_(msg);
        const std::string safe = SafeLogLine(payload);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(safe.data(), safe.size());
        spdlog::logger::sink_it_(copy);
    }
};

}  // namespace

std::shared_ptr<spdlog::logger> MakeSafeLogger(
    std::string name, std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) {
    return std::make_shared<SafeLineLogger>(std::move(name), sinks.begin(), sinks.end());
}

bool CheckAllowFileWrite(std::string_view path) {
    namespace fs = std::filesystem;
    const std::string file(path);
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!ec && fs::exists(status) && !fs::is_directory(status)) {
        return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0;
    }
    const std::string dir = DirNameOf(file);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string GetLogFileName(std::string_view name) {
    std::string path = "~/.";
    path.append(name).append("/").append(name).append(".log");
    return tov::real_path(path);
}

// The console copy kept only while the service starts (a log file is set and standard output is
// no terminal); null otherwise. Set and cleared on the main thread only.
static std::shared_ptr<spdlog::sinks::sink> startupConsole;

void EndStartupConsole() {
    // A sink's level is atomic: the copy ends at once on every thread that logs.
    if (startupConsole) startupConsole->set_level(spdlog::level::off);
}

void CreateLogger(std::string_view path, int level) {
    std::vector<spdlog::sink_ptr> sinks;
    const std::string file(path);
    if (!file.empty() && CheckAllowFileWrite(file)) {
        try {
            PreCreate(file);
            auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, kMaxFileSize,
                                                                               kMaxFiles, false);
            sink->set_pattern("%+");
            sinks.push_back(std::move(sink));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Log initialization failed: %s\n", e.what());
        }
    }
    // With a log file, the console keeps a copy only when it is a terminal (`make run`): a
    // service's or a redirected standard output would be a second log that is never rotated.
    // Until the service is ready it gets the lines all the same, so that a start that fails
    // says why where it was started (EndStartupConsole ends that copy).
    if (sinks.empty() || isatty(STDOUT_FILENO) == 1) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    } else {
        startupConsole = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
        sinks.push_back(startupConsole);
    }

    try {
        for (std::string_view name : {kSystemLogger, kErrorLogger}) {
            auto logger = MakeSafeLogger(std::string(name), sinks);
            logger->set_level(static_cast<spdlog::level::level_enum>(std::clamp(level, 0, 6)));
            // Lines that explain a failure reach the disk before anything else can go wrong.
            logger->flush_on(spdlog::level::err);
            spdlog::register_logger(std::move(logger));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Log initialization failed: %s\n", e.what());
        return;
    }
    spdlog::flush_every(kFlushInterval);
}

bool CreateLoggerFromConfig() {
    std::string path;
    std::string folder;
    std::string reason;
    if (!Read(Settings::kLogOnlyConsole)) {
        folder = Read(Settings::kLogFilePath);
        path = folder + "/mvserver.log";
        if (!MakeFolders(folder, reason)) path.clear();
    }
    int level = Read(Settings::kLogLevel);
    // Unlike other overrides, the level's counts when set at all: an empty one means 0.
    if (const auto env = GetEnv(Settings::kLogLevel.env); env && env->empty()) level = 0;
    CreateLogger(path, level);
    // Lines that outside input triggers: so many per source and window, and so many a second of
    // all sources together (at least one line each).
    SourceLogThrottle::SetSourceDefaults(
        std::chrono::seconds(std::max(1, Read(Settings::kLogSourceWindowSec))),
        static_cast<uint32_t>(std::max(1, Read(Settings::kLogSourceBurst))),
        static_cast<uint32_t>(std::max(1, Read(Settings::kLogLinesPerSecond))));
    if (reason.empty()) return true;
    GetLogger(kErrorLogger)->critical("Can't create the log folder \"{0}\": {1}", folder, reason);
    return false;
}

void DropLoggers() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    spdlog::drop_all();
    startupConsole.reset();
}

std::shared_ptr<spdlog::logger> GetLogger(std::string_view name) {
    if (auto logger = spdlog::get(std::string(name))) return logger;
    static const auto discard = std::make_shared<spdlog::logger>(
        "discard", std::make_shared<spdlog::sinks::null_sink_mt>());
    return discard;
}

}  // namespace Common
