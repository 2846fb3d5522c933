// When a received video track has stalled: pictures keep ending on the line while the stack hands none
// over; a key frame is asked for after two such pictures more than 500 ms after the last one handed
// over, and again at most every second.

#include <gtest/gtest.h>

#include "core/src/link/rtc/receive_stall.hpp"

namespace receive_stall_test {

using velorn::core::link::rtc::ReceiveStall;
using namespace std::chrono_literals;

TEST(ReceiveStall, AsksWhilePicturesEndOnTheLineAndNoneIsHandedOver) {
    enum Kind { Delivered, OnLine };
    struct Event {
        const char* what;
        std::chrono::milliseconds at;
        Kind kind;
        bool ask;
    };
    const Event events[] = {
        {"pictures on the line before any was handed over", 0ms, OnLine, false},
        {"", 100ms, OnLine, false},
        {"", 800ms, OnLine, false},
        {"the first one handed over", 850ms, Delivered, false},
        {"the next picture on the line, handed over soon", 880ms, OnLine, false},
        {"one 500 ms after the last handed over is in time", 1'350ms, OnLine, false},
        {"the first after 500 ms could still come", 1'351ms, OnLine, false},
        {"the second asks", 1'360ms, OnLine, true},
        {"not again within a second", 1'800ms, OnLine, false},
        {"", 2'359ms, OnLine, false},
        {"again after a second", 2'360ms, OnLine, true},
        {"a picture handed over ends the stall", 2'450ms, Delivered, false},
        {"", 2'951ms, OnLine, false},
        {"the next stall asks at once", 2'952ms, OnLine, true},
        {"", 3'000ms, Delivered, false},
        // A still screen: a picture now and then, each handed over as it comes.
        {"a picture long after, on a still screen", 9'000ms, OnLine, false},
        {"", 9'004ms, Delivered, false},
        {"", 10'000ms, OnLine, false},
        {"", 10'004ms, Delivered, false},
        {"", 11'000ms, OnLine, false},
    };
    const auto t0 = ReceiveStall::Clock::time_point{} + 1h;
    ReceiveStall stall;
    for (const auto& e : events) {
        if (e.kind == Delivered) {
            stall.delivered(t0 + e.at);
        } else {
            EXPECT_EQ(stall.line_picture(t0 + e.at), e.ask) << e.what << " at " << e.at.count();
        }
    }
}

}  // namespace receive_stall_test
