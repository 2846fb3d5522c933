// The candidates a live session keeps until its remote description: bounded in count and bytes, the
// first drop reported once, arrival order kept.

#include <gtest/gtest.h>

#include "core/src/link/connect/live/pending_candidates.hpp"

namespace velorn::core::link::connect::testing {
namespace pending_candidates_test {

TEST(PendingCandidates, BoundedInCountAndBytes) {
    struct Case {
        std::string name;
        std::size_t line;    // bytes of each candidate line
        std::size_t sent;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"small ones up to the count", 100, 300, k_pending_candidates_max},
        {"large ones up to the bytes", 16'000, 100, k_pending_candidate_bytes_max / 16'000},
        {"a few are all kept", 100, 10, 10},
    };
    for (const auto& c : cases) {
        PendingCandidates list;
        std::size_t first_drops = 0, drops = 0;
        for (std::size_t i = 0; i < c.sent; ++i) {
            std::string line = std::to_string(i) + ":";
            line.resize(c.line, 'c');
            switch (list.push({"", 0, std::move(line)})) {
                case PendingCandidates::Kept::first_dropped: ++first_drops; break;
                case PendingCandidates::Kept::dropped: ++drops; break;
                case PendingCandidates::Kept::yes: break;
            }
        }
        EXPECT_EQ(list.size(), c.kept) << c.name;
        EXPECT_LE(list.bytes(), k_pending_candidate_bytes_max) << c.name;
        EXPECT_EQ(first_drops, c.sent > c.kept ? 1u : 0u) << c.name;
        EXPECT_EQ(first_drops + drops, c.sent - c.kept) << c.name;
        auto taken = list.take();
        ASSERT_EQ(taken.size(), c.kept) << c.name;
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_TRUE(taken[i].candidate.starts_with(std::to_string(i) + ":"));
        // Emptied, it takes candidates again.
        EXPECT_EQ(list.size(), 0u);
        EXPECT_EQ(list.push({"", 0, "candidate"}), PendingCandidates::Kept::yes) << c.name;
    }
}

}  // namespace pending_candidates_test
}  // namespace velorn::core::link::connect::testing
