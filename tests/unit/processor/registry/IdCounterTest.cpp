#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "processor/registry/IdCounter.h"

namespace Processor {
namespace {

TEST(IdCounter, SequenceAndWrap) {
    struct Case {
        const char* name;
        uint32_t start;
        std::vector<uint32_t> expected;
    };
    const Case kCases[] = {
        {"starts at 1000", IdCounter::kFirst, {1000, 1001, 1002}},
        {"last value before the limit, then 1000", 1999999999, {1999999999, 1000, 1001}},
        {"at the limit", 2000000000, {1000, 1001}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        IdCounter counter(c.start);
        for (const uint32_t want : c.expected) EXPECT_EQ(counter.Next(), want);
    }
}

// Many takers around the wrap: nobody sees the limit or beyond, and within the lap that crosses
// the wrap no value is handed out twice.
TEST(IdCounter, ConcurrentTakersNeverPassTheLimit) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 2000;
    IdCounter counter(IdCounter::kLimit - 10000);
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) taken[t].push_back(counter.Next());
        });
    }
    for (auto& th : threads) th.join();
    std::vector<uint32_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    for (const uint32_t v : all) {
        ASSERT_GE(v, IdCounter::kFirst);
        ASSERT_LT(v, IdCounter::kLimit);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // 10000 values up to the limit, then the remaining 22000 from 1000 on.
    EXPECT_EQ(all.front(), 1000u);
    EXPECT_EQ(all.back(), IdCounter::kLimit - 1);
    EXPECT_EQ(counter.Peek(), 1000u + kThreads * kPerThread - 10000);
}

}  // namespace
}  // namespace Processor
