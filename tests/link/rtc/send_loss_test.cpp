// The line's loss before recovery, from a sending track's own counts: the share of its packets it sent
// again, over windows of 100 packets (or 5 s with at least 20).

#include <gtest/gtest.h>

#include "core/src/link/rtc/send_loss.hpp"

namespace send_loss_test {

using velorn::core::link::rtc::SendLoss;
using namespace std::chrono_literals;

TEST(SendLoss, TheShareSentAgainOverEachWindow) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    struct Reading {
        const char* what;
        std::chrono::milliseconds at;
        std::uint64_t sent, retransmitted;  // totals
        std::optional<std::uint16_t> loss;
    };
    const Reading readings[] = {
        {"the first reading only starts", 0ms, 5'000, 40, std::nullopt},
        {"99 packets: the window stays open", 250ms, 5'099, 44, std::nullopt},
        // 5 % of the line lost: of 100 sent, 5 were the lost ones sent again.
        {"100 packets close it", 500ms, 5'100, 45, 50},
        {"20 % lost", 750ms, 5'300, 85, 200},
        {"a thin window waits", 2'000ms, 5'310, 87, std::nullopt},
        // A still screen: 30 packets in 5 s are enough to tell, 6 of them sent again.
        {"5 s and 30 packets", 5'750ms, 5'330, 91, 200},
        {"5 s and 19 packets tell nothing: no loss", 10'750ms, 5'349, 99, 0},
        {"nothing sent for 5 s: no loss", 15'750ms, 5'349, 99, 0},
        {"every packet sent again", 16'000ms, 5'449, 199, 1000},
        {"more sent again than sent (counts read apart): all lost", 16'250ms, 5'549, 400, 1000},
        {"totals that go back start again", 16'500ms, 10, 0, std::nullopt},
        {"and count from there", 16'750ms, 210, 20, 100},
    };
    SendLoss loss;
    for (const auto& r : readings) EXPECT_EQ(loss.update(r.sent, r.retransmitted, t0 + r.at), r.loss) << r.what;
}

}  // namespace send_loss_test
