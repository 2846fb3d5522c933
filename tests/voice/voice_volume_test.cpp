// The gain a volume argument gives a member.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/src/voice/service.hpp"

namespace velorn::app::voice {
namespace voice_volume_test {

TEST(VoiceVolume, ArgumentsAreClampedToZeroToTwo) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double volume;
        float gain;
    } cases[] = {{3.5, 2.0f}, {-1.0, 0.0f}, {1.0, 1.0f}, {0.25, 0.25f}, {inf, 2.0f}, {-inf, 0.0f},
                 {std::nan(""), 0.0f}, {1e300, 2.0f}};
    for (const auto& c : cases) EXPECT_EQ(voice_volume_gain(c.volume), c.gain) << c.volume;
}

}  // namespace voice_volume_test
}  // namespace velorn::app::voice
