// The emergency chord as key events reach it: which sequences trigger, and how often.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/src/link/emergency/chord_sink.hpp"
#include "tests/support/test_clock.hpp"

namespace chord_sink_test {
namespace {

using namespace std::chrono_literals;
using velorn::app::link::emergency::EmergencyKeySink;
namespace usage = velorn::platform::input::usage;

struct Step {
    std::uint16_t key = 0;
    bool down = true;
    std::chrono::milliseconds after{0};  // clock advance before the key
};

constexpr std::uint16_t k_letter_a = 0x04;

TEST(ChordSink, SequencesAndRepeats) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        int stops;
    } cases[] = {
        {"left modifiers", {{usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}, {usage::F12}}, 1},
        {"right ctrl, left alt, right shift", {{usage::RightCtrl}, {usage::LeftAlt}, {usage::RightShift}, {usage::F12}}, 1},
        {"no alt", {{usage::LeftCtrl}, {usage::LeftShift}, {usage::F12}}, 0},
        {"F12 before the modifiers", {{usage::F12}, {usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}}, 0},
        {"shift released first",
         {{usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}, {usage::LeftShift, false}, {usage::F12}}, 0},
        {"another key held too", {{k_letter_a}, {usage::LeftCtrl}, {usage::RightAlt}, {usage::LeftShift}, {usage::F12}}, 1},
        {"key repeat within 500 ms",
         {{usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}, {usage::F12}, {usage::F12, true, 30ms},
          {usage::F12, true, 30ms}, {usage::F12, true, 440ms}},
         1},
        {"pressed again after 400 ms",
         {{usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}, {usage::F12}, {usage::F12, false},
          {usage::F12, true, 400ms}},
         1},
        {"pressed again after 600 ms",
         {{usage::LeftCtrl}, {usage::LeftAlt}, {usage::LeftShift}, {usage::F12}, {usage::F12, false},
          {usage::F12, true, 600ms}},
         2},
    };
    for (const auto& c : cases) {
        velorn::test::TestClock clock;
        int stops = 0;
        EmergencyKeySink sink(clock, [&] { ++stops; }, [](const std::string&) {});
        for (const auto& s : c.steps) {
            clock.advance(s.after);
            EXPECT_FALSE(sink.key(s.key, s.down)) << c.what << ": a key was consumed";
        }
        EXPECT_EQ(stops, c.stops) << c.what;
    }
}

TEST(ChordSink, ErrorsReachTheWatcher) {
    velorn::test::TestClock clock;
    std::vector<std::string> errors;
    EmergencyKeySink sink(clock, [] {}, [&](const std::string& e) { errors.push_back(e); });
    sink.error("display_closed");
    EXPECT_EQ(errors, std::vector<std::string>{"display_closed"});
    EXPECT_FALSE(sink.pointer_event());
    EXPECT_TRUE(sink.remote_active());
}

}  // namespace
}  // namespace chord_sink_test
