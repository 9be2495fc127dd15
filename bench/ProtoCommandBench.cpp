// Parse throughput of the client's two heaviest inbound commands, as frames/s (items) and MB/s
// (bytes): "connect_request" with 0 and 10,000 avatar hashes, and "delivery_messages" with 1 and
// 100 messages. Each figure is printed beside a reference from the same run: a bare
// nlohmann::json::parse of the same frame, which every reader runs first; the ratio is
// therefore the whole reader's cost over the parse alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/CmdConnectRequest.h"
#include "proto/CmdDeliveryMessages.h"
#include "support/RatioMain.h"

namespace {

// Builds a 64-digit hex text whose digit k is (31i + 7k) mod 16, so Hash(0) begins 07e5c3a1. The
// text depends only on i mod 16, so Hash(0) and Hash(16) are equal; the ids they are stored under
// still differ. i must not be negative, or the remainder could index before kHex.
std::string Hash(int64_t i) {
    static const char kHex[] = "0123456789abcdef";
    std::string h(64, '0');
    for (size_t k = 0; k < h.size(); ++k) h[k] = kHex[(i * 31 + static_cast<int64_t>(k) * 7) % 16];
    return h;
}

// The frame comes from the command's own Serialize, so Parse is timed on what the writer emits.
// With hashes at 0 the loop adds nothing and only the fixed fields remain.
std::string ConnectRequestFrame(int64_t hashes) {
    Proto::CONNECT_REQUEST::Command cmd(
        Proto::CONNECT_REQUEST::ClientType{1}, Proto::CONNECT_REQUEST::ChannelType::Control, 700,
        "Linux 6.1 x86_64", "anna.k", "correct horse battery", "", "3f1c2b9e-instance");
    for (int64_t i = 0; i < hashes; ++i) cmd.avatar_hashes.emplace(1000 + i, Hash(i));
    return cmd.Serialize();
}

std::string DeliveryMessagesFrame(int64_t count) {
    Proto::DELIVERY_MESSAGES::Command cmd;
    for (int64_t i = 0; i < count; ++i) {
        Proto::Message m;
        // The prefix has 24 characters and the number keeps 12 digits, so each guid is 36
        // characters long and frame size grows evenly with count.
        m.guid = "5b0e7c8e-2a41-4f0b-9d35-" + std::to_string(100000000000 + i);
        m.dt = 1767603600 + i;
        m.type = Proto::MessageType{1};
        m.author_id = 12;
        m.sender_id = 12;
        m.subscriber_id = 40;
        m.status = Proto::MessageStatus::New;
        m.text = "See you at the weekly sales call, the slides are in the shared folder.";
        cmd.message_list.push_back(m);
    }
    return cmd.Serialize();
}

// A new Cmd is made in each iteration, so no parse starts from fields filled by the one before.
// Its construction and destruction are therefore part of the time.
template <typename Cmd>
void Figure(benchmark::State& state, const std::string& frame) {
    for (auto _ : state) {
        Cmd cmd;
        const bool ok = cmd.Parse(frame);
        // Without these two calls the optimiser could drop work whose result nobody reads.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(cmd);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// Building and freeing the document is timed too, as in Figure.
void Reference(benchmark::State& state, const std::string& frame) {
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(frame);
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

void BM_ParseConnectRequest(benchmark::State& state) {
    const std::string frame = ConnectRequestFrame(state.range(0));
    Figure<Proto::CONNECT_REQUEST::Command>(state, frame);
}
// The temporary frame lives until Reference returns, and it is built before the timed loop starts.
void BM_ParseConnectRequestRef_JsonParse(benchmark::State& state) {
    Reference(state, ConnectRequestFrame(state.range(0)));
}
void BM_ParseDeliveryMessages(benchmark::State& state) {
    const std::string frame = DeliveryMessagesFrame(state.range(0));
    Figure<Proto::DELIVERY_MESSAGES::Command>(state, frame);
}
void BM_ParseDeliveryMessagesRef_JsonParse(benchmark::State& state) {
    Reference(state, DeliveryMessagesFrame(state.range(0)));
}

// Each Arg becomes range(0) and the suffix of the benchmark's name, which main spells out in its
// pairs; change both together.
BENCHMARK(BM_ParseConnectRequest)->Arg(0)->Arg(10000);
BENCHMARK(BM_ParseConnectRequestRef_JsonParse)->Arg(0)->Arg(10000);
BENCHMARK(BM_ParseDeliveryMessages)->Arg(1)->Arg(100);
BENCHMARK(BM_ParseDeliveryMessagesRef_JsonParse)->Arg(1)->Arg(100);

}  // namespace

int main(int argc, char** argv) {
    // In each pair the measured benchmark comes first and its reference second, with the same
    // argument, so both parse equal frames.
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_ParseConnectRequest/0", "BM_ParseConnectRequestRef_JsonParse/0"},
         {"BM_ParseConnectRequest/10000", "BM_ParseConnectRequestRef_JsonParse/10000"},
         {"BM_ParseDeliveryMessages/1", "BM_ParseDeliveryMessagesRef_JsonParse/1"},
         {"BM_ParseDeliveryMessages/100", "BM_ParseDeliveryMessagesRef_JsonParse/100"}});
}
