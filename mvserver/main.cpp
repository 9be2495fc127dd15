// Process entry: the command line, the background service and the restart loop. Each turn of
// the loop builds the core and the network front end around it; the main thread then only
// watches for a restart request or a stop signal.
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "Http/Server.h"
#include "common/Config.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/tov/config.h"
#include "processor/root/Processor.h"

namespace {

constexpr std::string_view kDefaultConfig = "/opt/Meridvolta/Server/mvserver.conf";
constexpr auto kPollInterval = std::chrono::seconds(1);

void PrintUsage() {
    std::printf(
        "Meridvolta Server node service\n"
        "\n"
        "When running without parameters, it will run as a systemd service.\n"
        "\n"
        "Run service: mvserver </path/to/mvserver.conf (optional)\n"
        "Run without servicing: mvserver /no-service </path/to/mvserver.conf (optional)>\n"
        "\n"
        "By default the config file is located on: %.*s\n",
        static_cast<int>(kDefaultConfig.size()), kDefaultConfig.data());
}

// One turn: the core, then the front end; returns when a restart or a stop is asked for.
// result is set when the service must end with that status.
bool RunTurn(int threads, int& result) {
    auto system = Common::GetLogger(Common::kSystemLogger);
    auto core = std::make_unique<Processor::Processor>();
    if (!core->Run()) {
        core.reset();
        result = -1;
        return false;
    }
    auto server = std::make_unique<Http::Server>(threads);
    if (!server->Start(*core)) {
        server->StopIo();
        core.reset();
        server.reset();
        result = -1;
        return false;
    }
    system->info("The service is ready, http threads: {}, downgrade clients: {}", threads,
                 core->GetDowngradeClients() ? "Y" : "N");
    Common::EndStartupConsole();

    // A restart request wins over a stop signal; the next turn starts with a clear flag.
    bool restart = false;
    while (true) {
        if (core->GetNeedRestart()) {
            restart = true;
            break;
        }
        if (server->WaitStop(kPollInterval)) break;
    }
    // No handler may be inside the core while it is destroyed; the connections still queued go
    // with the I/O context afterwards.
    server->StopIo();
    core.reset();
    server.reset();
    if (restart) return true;
    system->info("The service is stopped");
    result = 0;
    return false;
}

// The C library reads the time zone again at every mktime() while TZ is unset (a stat of
// /etc/localtime, under a lock of its own). Naming the zone once, before any thread starts,
// keeps it read once; a TZ the operator set is kept as it is.
void FixTimeZone() {
    ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

int RunLinuxService(std::string_view configPath) {
    FixTimeZone();
    const std::string path(configPath.empty() ? kDefaultConfig : configPath);
    if (!tov::config::use_ini_file(path)) {
        std::fprintf(stderr, "config file error\n");
        return -1;
    }
    if (!Common::CreateLoggerFromConfig()) {
        Common::DropLoggers();
        return -1;
    }
    // Files the service creates are not world-readable; keys are narrowed further where they
    // are written.
    ::umask(027);
    ::setsid();  // fails harmlessly when the process already leads a group
    if (::chdir("/") != 0) std::perror("chdir");
    Common::GetLogger(Common::kSystemLogger)
        ->info("The service launched on port {}", Http::get_http_handler_port());
    // Every connection takes a descriptor: the soft limit goes up to the hard one.
    Common::GetLogger(Common::kSystemLogger)
        ->info("Open file limit: {} descriptors", Http::RaiseFdLimit());
    const int threads = Common::Read(Common::Settings::kThreads);

    int result = 0;
    while (RunTurn(threads < 1 ? 1 : threads, result)) {
    }
    Common::DropLoggers();
    if (!tov::config::save()) {
        std::fprintf(stderr, "%s\n", tov::config::get_error().message.c_str());
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        const std::string_view first(argv[1]);
        if (first.find("/no-service") != std::string_view::npos) {
            std::printf("Started without deamonizing\n");
            std::fflush(stdout);
            return RunLinuxService(argc >= 3 ? argv[2] : "");
        }
        if (first.find("/help") != std::string_view::npos) {
            PrintUsage();
            return 0;
        }
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::printf("Meridvolta Server start daemon failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid > 0) {
        std::printf("Meridvolta Server started, pid: %d\n", static_cast<int>(pid));
        return 0;
    }
    return RunLinuxService(argc >= 2 ? argv[1] : "");
}
