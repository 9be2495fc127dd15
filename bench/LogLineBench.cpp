// One ordinary log line written through the server's loggers (which escape and cut every
// message) beside a plain logger over the same file sink in the same run.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "common/SafeLogger.h"
#include "support/RatioMain.h"

namespace {

std::shared_ptr<spdlog::sinks::sink> DevNull() {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
    sink->set_pattern("%+");
    return sink;
}

// A line like the logon road writes: a few short words and numbers, nothing to escape.
void WriteLines(benchmark::State& state, spdlog::logger& logger) {
    const std::string login = "ivan.petrov", ip = "192.0.2.10";
    int64_t id = 1001;
    for (auto _ : state) {
        logger.info(
            "LogonClient :: Logged on (sid_login: {0}, id: {1:d}, connection_id: {2:d}, "
            "client_socket: {3}:{4})",
            login, id, id + 7, ip, 53211);
        ++id;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SafeLogger(benchmark::State& state) {
    auto logger = Common::MakeSafeLogger("safe", {DevNull()});
    WriteLines(state, *logger);
}
BENCHMARK(BM_SafeLogger);

// Reference: the same line through spdlog's own logger, with no escaping step.
void BM_PlainLogger(benchmark::State& state) {
    spdlog::logger logger("plain", DevNull());
    WriteLines(state, logger);
}
BENCHMARK(BM_PlainLogger);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv, {{"BM_SafeLogger", "BM_PlainLogger"}});
}
