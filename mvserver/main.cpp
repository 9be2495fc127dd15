// Process entry. For now it loads the configuration and the loggers and reports what it would
// serve; the network front end and the core are attached here as they are built.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/Config.h"
#include "common/Logger.h"
#include "common/tov/config.h"

namespace {

constexpr std::string_view kVersion = "3.0.260806";
constexpr std::string_view kDefaultConfig = "/opt/Meridvolta/Server/mvserver.conf";

void PrintUsage() {
    std::printf(
        "Meridvolta Server %.*s\n"
        "usage: mvserver [/no-service] [/help] [config-file]\n"
        "  /no-service  run in the foreground\n"
        "  /help        print this text\n"
        "  config-file  INI file (default %.*s)\n",
        static_cast<int>(kVersion.size()), kVersion.data(), static_cast<int>(kDefaultConfig.size()),
        kDefaultConfig.data());
}

}  // namespace

int main(int argc, char** argv) {
    std::string configPath(kDefaultConfig);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "/help") {
            PrintUsage();
            return 0;
        }
        if (arg != "/no-service") configPath = arg;
    }
    if (!tov::config::use_ini_file(configPath)) {
        std::fprintf(stderr, "config file error\n");
        return -1;
    }
    Common::CreateLoggerFromConfig();
    auto system = Common::GetLogger(Common::kSystemLogger);
    system->info("Meridvolta Server {0} read its configuration from {1}", kVersion, configPath);
    system->info("Listening port would be {0}; the network front end is not built yet",
                 Common::GetEnvConfigInt("MV_PORT", "Network", "Port", 443));
    Common::DropLoggers();
    if (!tov::config::save()) {
        std::fprintf(stderr, "%s\n", tov::config::get_error().message.c_str());
    }
    return 0;
}
