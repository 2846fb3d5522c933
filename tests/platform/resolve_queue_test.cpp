// The queue of services waiting for a resolver: a wanted find behind a flood of others is the next
// to resolve, and is kept when the flood has filled the queue.
#include "platform/linux/resolve_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velorn::platform {
namespace resolve_queue_test {

std::vector<std::string> drain(ResolveQueue<std::string>& queue) {
    std::vector<std::string> out;
    while (auto next = queue.pop()) out.push_back(*next);
    return out;
}

TEST(ResolveQueue, WantedFindsGoFirstAndAreKeptWhenFull) {
    ResolveQueue<std::string> queue(4);
    for (const char* ghost : {"g1", "g2", "g3", "g4"}) EXPECT_TRUE(queue.push(ghost, false));
    EXPECT_FALSE(queue.push("g5", false));  // full
    EXPECT_FALSE(queue.push("g1", false));  // waits already
    EXPECT_TRUE(queue.push("vlink-9", true));
    EXPECT_TRUE(queue.push("vlink-7", true));
    EXPECT_FALSE(queue.push("vlink-9", true));
    queue.erase("g1");
    EXPECT_TRUE(queue.push("g6", false));
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"vlink-9", "vlink-7", "g2", "g6"}));

    // Full of wanted finds: one more has no room.
    for (const char* known : {"a", "b", "c", "d"}) EXPECT_TRUE(queue.push(known, true));
    EXPECT_FALSE(queue.push("e", true));
    EXPECT_EQ(drain(queue), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace resolve_queue_test
}  // namespace velorn::platform
