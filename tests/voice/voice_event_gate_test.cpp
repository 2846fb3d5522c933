// The pace of the events the service's datagrams cause, step by step on a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/src/voice/event_gate.hpp"

namespace velorn::app::voice {
namespace voice_event_gate_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(VoiceEventGate, EachKindAtMostOnceASpacingEndingWithItsLastValue) {
    std::vector<std::string> told;
    VoiceEventGate gate([&](std::string_view event, const nlohmann::ordered_json& p) {
        told.push_back(std::string(event) + " " + p.dump());
    });
    enum Op { Offer, Send, Flush, End };
    struct Step {
        Op op;
        int at_ms;
        const char* event;
        int value;
        std::vector<std::string> now_told;  // what this step tells the page
    };
    const std::vector<Step> steps = {
        {Offer, 0, "voice:error", 1, {"voice:error 1"}},
        {Offer, 10, "voice:error", 2, {}},
        {Offer, 20, "voice:rtt", 3, {"voice:rtt 3"}},  // kinds apart
        {Offer, 100, "voice:error", 4, {}},            // replaces 2
        {Flush, 249, "", 0, {}},
        {Flush, 250, "", 0, {"voice:error 4"}},
        {Flush, 400, "", 0, {}},  // nothing held
        {Offer, 450, "voice:state", 5, {"voice:state 5"}},
        {Offer, 460, "voice:state", 6, {}},
        {Send, 470, "voice:state", 7, {"voice:state 7"}},  // the client's own news: the held 6 is older
        {Flush, 600, "", 0, {}},
        {Offer, 610, "voice:state", 8, {}},  // 7 was told at 470
        {Flush, 719, "", 0, {}},
        {Flush, 720, "", 0, {"voice:state 8"}},
        {Offer, 800, "voice:state", 9, {}},
        {Offer, 1000, "voice:error", 10, {"voice:error 10"}},
        {Offer, 1010, "voice:error", 11, {}},
        // The link's end: the held error goes out first; the held state is older than the end.
        {End, 1030, "voice:state", 12, {"voice:error 11", "voice:state 12"}},
        {Flush, 2000, "", 0, {}},
    };
    const auto t0 = Clock::now();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at_ms);
        told.clear();
        const auto at = t0 + std::chrono::milliseconds(s.at_ms);
        if (s.op == Offer) gate.offer(s.event, s.value, at);
        if (s.op == Send) gate.send(s.event, s.value, at);
        if (s.op == Flush) gate.flush(at);
        if (s.op == End) gate.end_with(s.event, s.value, at);
        EXPECT_EQ(told, s.now_told);
    }
}

}  // namespace voice_event_gate_test
}  // namespace velorn::app::voice
