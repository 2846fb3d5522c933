#pragma once
// Refusals of one peer, kind and reason reported once per burst: the first at once, the ones that
// follow within the window counted and reported together with their count when the window ends (the
// window then starts again while they keep coming). A peer that keeps asking for what it was refused
// thereby costs one audit line, one `link:consent` and one notice per window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::consent {

inline constexpr std::chrono::milliseconds k_refusal_window{60'000};

struct RefusalReport {
    session::PeerRecord peer;
    std::uint8_t kind = 0;
    audit::ConsentScope scope{};
    std::string reason;
    std::uint64_t count = 0;  // 0: one refusal, reported as it happened; else the refusals counted
    std::uint8_t path = 255;  // of the session the request came on
};
using RefusalReporter = std::function<void(const RefusalReport&)>;

// Reports the refusal through `report` now when it is one of the first `at_once` of a burst; else
// counts it for the burst's report, which `report` makes when the window ends. Never waits.
void refusal_burst_note(RefusalReport refusal, RefusalReporter report, std::uint32_t at_once = 1);

// Granted opens of one peer and kind reported one by one in a window (the rest go through the same
// bursts, counted).
inline constexpr std::uint32_t k_allow_at_once = 8;

// The window of later bursts (tests shorten it).
void refusal_burst_set_window(std::chrono::milliseconds window);

// Forgets every burst, counted refusals included; reports still waiting make none (a test's start).
void refusal_burst_reset();

}  // namespace velorn::core::link::consent
