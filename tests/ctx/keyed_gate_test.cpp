// Places by key: a job takes all the places it asks for or none, another key's are its own, and a
// ticket gives its places back however it goes.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/src/ctx/keyed_gate.hpp"

namespace velorn::core::ctx {
namespace {

TEST(KeyedGate, PlacesAreTakenWholeOrNotAtAll) {
    KeyedGate gate(10);
    std::vector<std::optional<KeyedGate::Ticket>> held;
    struct Step {
        const char* key;
        std::size_t places;
        bool taken;
    };
    for (const Step s : {Step{"a", 4, true}, Step{"a", 7, false}, Step{"a", 6, true}, Step{"a", 1, false},
                         Step{"a", 0, false},  // none asked counts as one
                         Step{"b", 10, true}, Step{"c", 11, false}, Step{"c", 1, true}}) {
        auto t = gate.enter(s.key, s.places);
        EXPECT_EQ(t.has_value(), s.taken) << s.key << " " << s.places;
        if (t) held.push_back(std::move(t));
    }
    // The 4 of "a" back: as many go again, one more does not.
    held.front().reset();
    auto again = gate.enter("a", 4);
    EXPECT_TRUE(again);
    EXPECT_FALSE(gate.enter("a"));
    // Every ticket gone, the whole of each key is free; a moved-from ticket gives nothing back twice.
    std::optional<KeyedGate::Ticket> moved(std::move(*again));
    again.reset();
    held.clear();
    EXPECT_FALSE(gate.enter("a", 7));
    moved.reset();
    EXPECT_TRUE(gate.enter("a", 10));
    EXPECT_TRUE(gate.enter("b", 10));
}

}  // namespace
}  // namespace velorn::core::ctx
