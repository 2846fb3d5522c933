// The pace of captured frames on the link: a source's blocks, whatever their length, go out at the
// pace of their stamps; a late frame goes at once and the ones after it keep its pace.

#include "app/src/link/mic/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mic_pacer_test {

using velorn::app::link::mic::FramePacer;
using namespace std::chrono_literals;

TEST(LinkMicPacer, FramesGoAtThePaceOfTheirStamps) {
    struct Arrival {
        std::uint64_t ts_us;
        std::chrono::milliseconds at;   // when the frame is there
        std::chrono::milliseconds due;  // when it goes
    };
    struct Case {
        const char* what;
        std::vector<Arrival> frames;
    };
    const Case cases[] = {
        {"a source of 10 ms blocks: each frame at once", {{0, 5ms, 5ms}, {10'000, 15ms, 15ms}, {20'000, 25ms, 25ms}}},
        {"a 30 ms block: spread over its length", {{0, 30ms, 30ms}, {10'000, 30ms, 40ms}, {20'000, 30ms, 50ms}}},
        {"2 s blocks: the next one takes over where the first ends",
         {{0, 2000ms, 2000ms}, {1'990'000, 2000ms, 3990ms}, {2'000'000, 4003ms, 4003ms}, {2'010'000, 4003ms, 4013ms}}},
        {"a late frame goes at once, and the pace follows it",
         {{0, 0ms, 0ms}, {10'000, 60ms, 60ms}, {20'000, 60ms, 70ms}, {30'000, 71ms, 80ms}}},
        {"a frame that comes early waits for its time", {{0, 0ms, 0ms}, {10'000, 2ms, 10ms}}},
    };
    for (const auto& c : cases) {
        FramePacer pacer;
        const auto start = FramePacer::Clock::time_point{} + 1h;
        for (const auto& f : c.frames)
            EXPECT_EQ(pacer.due(f.ts_us, start + f.at) - start, std::chrono::duration_cast<FramePacer::Clock::duration>(f.due))
                << c.what << ", frame at " << f.ts_us << " us";
    }
}

}  // namespace mic_pacer_test
