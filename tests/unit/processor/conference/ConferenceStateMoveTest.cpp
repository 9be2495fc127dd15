#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/conference/ConferenceStateMove.h"

namespace {

using Processor::ConferenceStateMove;

// The stores move in the order given and the first that fails stops the rest: a later store
// never holds state under a tag that an earlier one could not take.
TEST(ConferenceStateMoveTest, StoresMoveInOrderUntilOneFails) {
    struct Case {
        const char* name;
        std::vector<bool> outcomes;  // what each store answers
        bool moved;
        std::vector<int> asked;  // the stores asked, in order
    };
    const Case kCases[] = {
        {"no store", {}, true, {}},
        {"every store moves", {true, true, true}, true, {0, 1, 2}},
        {"the first fails", {false, true, true}, false, {0}},
        {"the middle fails", {true, false, true}, false, {0, 1}},
        {"the last fails", {true, true, false}, false, {0, 1, 2}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int> asked;
        std::vector<ConferenceStateMove::Step> steps;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            steps.push_back([&asked, &c, i](std::string_view from, std::string_view to) {
                EXPECT_EQ(from, "old-tag");
                EXPECT_EQ(to, "new-tag");
                asked.push_back(static_cast<int>(i));
                return static_cast<bool>(c.outcomes[i]);
            });
        }
        const ConferenceStateMove move(std::move(steps));
        EXPECT_EQ(move.Run("old-tag", "new-tag"), c.moved);
        EXPECT_EQ(asked, c.asked);
    }
}

}  // namespace
