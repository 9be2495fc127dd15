#include "processor/registry/PagedSnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace Processor {
namespace {

using Snapshot = PagedSnapshot<int>;

std::vector<int> Values(const Snapshot::ViewPtr& view) {
    std::vector<int> out;
    view->ForEach([&](int v) { out.push_back(v); });
    EXPECT_EQ(out.size(), view->size());
    return out;
}

// Every published list equals a plain vector changed the same way, the positions Add gives and
// Remove moves included, across page boundaries; and a list read before a change stays as it was.
TEST(PagedSnapshotTest, ChangesMatchAPlainList) {
    constexpr int k = static_cast<int>(Snapshot::kPageSize);
    struct Op {
        char op;  // 'a' add value, 's' set position to value, 'r' remove position
        int arg;
        int value;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;  // published one by one
    };
    std::vector<Op> fill;  // two pages and a bit
    for (int i = 0; i < 2 * k + 3; ++i) fill.push_back({'a', 0, i});
    auto with = [&](std::vector<Op> tail) {
        std::vector<Op> ops = fill;
        ops.insert(ops.end(), tail.begin(), tail.end());
        return ops;
    };
    const Case kCases[] = {
        {"empty stays empty", {}},
        {"one added and removed", {{'a', 0, 7}, {'r', 0, 0}}},
        {"the last removed", with({{'r', 2 * k + 2, 0}})},
        {"the first removed: the last moves in", with({{'r', 0, 0}})},
        {"a page's last removed until the page goes",
         with({{'r', 2 * k, 0}, {'r', 2 * k, 0}, {'r', 2 * k, 0}, {'a', 0, 99}})},
        {"set in the first and the last page", with({{'s', 1, 100}, {'s', 2 * k + 1, 101}})},
        {"removed down to nothing",
         [&] {
             std::vector<Op> ops = fill;
             for (int i = 0; i < 2 * k + 3; ++i) ops.push_back({'r', (i * 7) % (2 * k + 3 - i), 0});
             return ops;
         }()},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Snapshot snap;
        std::vector<int> plain;
        for (const Op& op : c.ops) {
            const Snapshot::ViewPtr before = snap.Read();
            const std::vector<int> beforeValues = Values(before);
            switch (op.op) {
                case 'a':
                    EXPECT_EQ(snap.Add(op.value), plain.size());
                    plain.push_back(op.value);
                    break;
                case 's':
                    snap.Set(op.arg, op.value);
                    plain[op.arg] = op.value;
                    break;
                case 'r':
                    snap.Remove(op.arg);
                    plain[op.arg] = plain.back();
                    plain.pop_back();
                    break;
            }
            EXPECT_EQ(Values(snap.Read()), beforeValues) << "changed before Publish";
            EXPECT_EQ(snap.Publish(), before);
            ASSERT_EQ(Values(snap.Read()), plain);
            EXPECT_EQ(Values(before), beforeValues) << "an earlier list changed";
            for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(snap.At(i), plain[i]);
        }
        EXPECT_EQ(snap.Publish(), nullptr) << "nothing changed";
    }
}

// Several changes before one Publish appear together.
TEST(PagedSnapshotTest, ChangesOfOneDraftAppearTogether) {
    Snapshot snap;
    for (int i = 0; i < 100; ++i) snap.Add(i);
    (void)snap.Publish();
    const Snapshot::ViewPtr before = snap.Read();
    snap.Remove(5);
    snap.Set(5, -1);
    snap.Add(1000);
    EXPECT_EQ(snap.Read(), before);
    (void)snap.Publish();
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    expected[5] = -1;
    expected.pop_back();
    expected.push_back(1000);
    EXPECT_EQ(Values(snap.Read()), expected);
}

// A retained object lives while any list published before it was retained is held, whatever
// the order the lists are let go in; a long chain of lists goes without deep recursion.
TEST(PagedSnapshotTest, RetainedObjectsLiveWhileOlderListsAreHeld) {
    struct Case {
        const char* name;
        bool holdOld;  // a reader keeps the list from before the removal
        bool holdNew;  // and one from after it
    };
    const Case kCases[] = {{"nobody reads", false, false},
                           {"an old reader", true, false},
                           {"an old and a new reader", true, true},
                           {"a new reader only", false, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Snapshot snap;
        auto record = std::make_shared<int>(5);
        const std::weak_ptr<int> watch = record;
        snap.Add(1);
        (void)snap.Publish();
        Snapshot::ViewPtr oldReader = c.holdOld ? snap.Read() : nullptr;
        snap.Remove(0);
        snap.Retain(std::move(record));
        Snapshot::ViewPtr retired = snap.Publish();
        Snapshot::ViewPtr newReader = c.holdNew ? snap.Read() : nullptr;
        snap.Add(0);
        for (int i = 0; i < 200000; ++i) {  // a long chain after the old list
            snap.Set(0, i);
            (void)snap.Publish();
        }
        retired.reset();
        EXPECT_EQ(watch.expired(), !c.holdOld);
        newReader.reset();
        EXPECT_EQ(watch.expired(), !c.holdOld);
        oldReader.reset();
        EXPECT_TRUE(watch.expired());
    }
}

// Readers on other threads see only whole published lists: the writer keeps the sum of the
// values at zero in every list it publishes, while it adds, moves and removes values.
TEST(PagedSnapshotTest, ReadersSeeOnlyWholeLists) {
    Snapshot snap;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                long sum = 0;
                snap.Read()->ForEach([&](int v) { sum += v; });
                ASSERT_EQ(sum, 0);
                ++reads;
            }
        });
    }
    for (int round = 1; round <= 20000 || reads.load() < 100; ++round) {
        snap.Add(round);
        snap.Add(-round);
        if (snap.Size() > 300) {
            // Take out a pair that sums to zero: the two values added together.
            snap.Remove(1);
            snap.Remove(0);
        }
        (void)snap.Publish();
    }
    stop = true;
    for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace Processor
