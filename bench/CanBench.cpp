// Worker jobs through the manager with 50 connected fake nodes: each round submits one job per
// node (dispatch writes the "job" frame) and every node reports it completed, with the table
// held at its limit of finished jobs so that every submission also prunes. The reference is the
// bare JSON work of the same round (parse the submission and the report, write the job frame).
// A second figure is the memory one connected node costs (a link that said hello), as a
// counter.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "processor/IWSSession.h"
#include "processor/can/CanManager.h"
#include "support/RatioMain.h"
#include "tests/support/CoreConfig.h"

namespace {

constexpr int kNodes = 50;
constexpr const char* kToken = "bench-token";

// Counts what it is sent and keeps the id of the last job handed to it, as a worker would.
class CountingSession : public IWSSession {
public:
    void write(std::string&& message) override {
        frames.fetch_add(1, std::memory_order_relaxed);
        constexpr std::string_view kKey = R"("job_id":")";
        if (const size_t at = message.find(kKey); at != std::string::npos) {
            const size_t begin = at + kKey.size();
            job = message.substr(begin, message.find('"', begin) - begin);
        }
    }
    void close() override {}
    std::string client_ip() override { return "127.0.0.1"; }
    std::string client_port() override { return "1"; }
    std::atomic<int64_t> frames{0};
    std::string job;  // written and read on the benchmark's one thread
};

std::string Hello(int i) {
    return nlohmann::json{{"type", "hello"},
                          {"node_id", "node-" + std::to_string(i)},
                          {"role", "recorder"},
                          {"version", "1"},
                          {"capabilities", {"record", "mix"}}}
        .dump();
}

std::string Completed(const std::string& id) {
    return R"({"type":"job_event","status":"completed","job_id":")" + id + "\"}";
}

std::string Body(const std::string& id) {
    return R"({"job_id":")" + id + R"(","job_type":"render","payload":{"width":640,"fps":30}})";
}

void BM_CanJobRoundsWith50Nodes(benchmark::State& state) {
    mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);
    mvtest::SetEnv("MV_CAN_MAX_JOBS", "1000");  // the product's default, without an INI file
    Processor::CanManager can;
    std::vector<std::shared_ptr<CountingSession>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(std::make_shared<CountingSession>());
        can.Open(nodes.back(), kToken);
        can.Message(nodes.back(), Hello(i));
    }
    int64_t next = 0;
    for (auto _ : state) {
        int status = 0;
        for (int i = 0; i < kNodes; ++i) {
            benchmark::DoNotOptimize(can.SubmitJobJson(Body("j" + std::to_string(next++)), &status));
        }
        // Every node holds one job now and reports it completed.
        for (const auto& n : nodes) can.Message(n, Completed(n->job));
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
    state.counters["table"] = static_cast<double>(can.JobCount());
}

void BM_CanJsonWorkReference(benchmark::State& state) {
    int64_t next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kNodes; ++i) {
            const std::string id = "j" + std::to_string(next++);
            nlohmann::json body = nlohmann::json::parse(Body(id));
            nlohmann::json frame = {{"job_id", body["job_id"]},
                                    {"job_type", body["job_type"]},
                                    {"payload", body["payload"]},
                                    {"server_time", 1},
                                    {"type", "job"}};
            benchmark::DoNotOptimize(frame.dump());
            benchmark::DoNotOptimize(nlohmann::json::parse(Completed(id)));
        }
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}

void BM_CanMemoryPerNode(benchmark::State& state) {
    mvtest::SetEnv("MV_CAN_SERVICE_TOKEN", kToken);
    constexpr int kMany = 2000;
    double perNode = 0;
    for (auto _ : state) {
        auto can = std::make_unique<Processor::CanManager>();
        std::vector<std::shared_ptr<CountingSession>> nodes;
        for (int i = 0; i < kMany; ++i) nodes.push_back(std::make_shared<CountingSession>());
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kMany; ++i) {
            can->Open(nodes[i], kToken);
            can->Message(nodes[i], Hello(i));
        }
        const size_t after = mallinfo2().uordblks;
        perNode = static_cast<double>(after - before) / kMany;
    }
    state.counters["bytes_per_node"] = perNode;
}

}  // namespace

BENCHMARK(BM_CanJobRoundsWith50Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanJsonWorkReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CanMemoryPerNode)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv,
                                  {{"BM_CanJobRoundsWith50Nodes", "BM_CanJsonWorkReference"}});
}
