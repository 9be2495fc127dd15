// The administration API's router: a request for the last row of the POST table (every row
// tested before it, the access rule through the core, the handler), beside the same core calls
// made directly, in the same run; and the access policy document, the largest reply the router
// builds itself.
#include <benchmark/benchmark.h>

#include <string>

#include "support/RatioMain.h"
#include "tests/support/AdminApiCore.h"

namespace {

constexpr int kPost = 4;

mvtest::ApiUnderTest& Api() {
    static mvtest::ApiUnderTest* api = [] {
        auto* t = new mvtest::ApiUnderTest;
        t->core.tokens = {{"owner", {1, 0x100000}}};
        return t;
    }();
    return *api;
}

void BM_RouteLastPostRow(benchmark::State& state) {
    auto& t = Api();
    for (auto _ : state) {
        t.core.core_calls.clear();
        int status = 200;
        std::string reply =
            t.api.Handle("owner", kPost, 1, "v1.0/admin_can_cancel_job?x=1", "{}", &status);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_RouteLastPostRow);

// Reference: what the route costs without the router, the token check and the core call.
void BM_DirectCoreCall(benchmark::State& state) {
    auto& t = Api();
    for (auto _ : state) {
        t.core.core_calls.clear();
        long id = -1;
        unsigned grants = 0;
        benchmark::DoNotOptimize(t.core.GetAccessTokenIdentity("owner", id, grants, "api"));
        int status = 200;
        std::string reply = t.core.CancelCanJob("{}", &status);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_DirectCoreCall);

void BM_AccessPolicy(benchmark::State& state) {
    auto& t = Api();
    for (auto _ : state) {
        std::string doc = t.api.GetAccessPolicy("owner", 0x3F00001);
        benchmark::DoNotOptimize(doc.data());
    }
}
BENCHMARK(BM_AccessPolicy);

// Reference: the server information reply, answered through the same router.
void BM_ServerInfoRoute(benchmark::State& state) {
    auto& t = Api();
    for (auto _ : state) {
        t.core.core_calls.clear();
        int status = 200;
        std::string reply = t.api.Handle("owner", 2, 1, "v1.0/server_info", {}, &status);
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_ServerInfoRoute);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(
        argc, argv,
        {{"BM_RouteLastPostRow", "BM_DirectCoreCall"}, {"BM_AccessPolicy", "BM_ServerInfoRoute"}});
}
