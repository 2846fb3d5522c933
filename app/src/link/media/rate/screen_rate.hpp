#pragma once
// The bitrate of each screen capture: it starts from a table by the link's path and the number of
// monitors shared at once, then follows the track's feedback: loss above 5% and a round trip well above
// its recent minimum lower it by 15% (at most every 300 ms), quiet periods raise it by 5% (at most
// every 2 s, not within 2 s of congestion), the peer's bandwidth estimate caps it at 90%, and the
// peer's key-frame requests pass on to the capture. Runs on the screen actor's thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>

#include "core/src/link/media_tx/media_sender.hpp"

namespace velorn::app::link::media::rate {

using Clock = std::chrono::steady_clock;
namespace mt = velorn::core::link::media_tx;

// Path bytes of a link: 0 host (both ends private or link-local), 1 srflx (direct, one end public,
// a host pair between public addresses included), 2 relay, 3 ws, 4 bulk, 5 lan_direct, 255 unknown.
std::uint32_t start_kbps(std::uint8_t path, std::uint32_t monitors);
std::uint32_t start_ceiling(std::uint8_t path, std::uint32_t monitors);
std::uint32_t running_ceiling(std::uint8_t path, std::uint32_t monitors);
// The bitrate a new capture starts with.
std::uint32_t first_bitrate(std::uint8_t path, std::uint32_t monitors);

struct RateState {
    std::uint64_t seen_version = 0;
    std::uint64_t last_key_requests = 0;
    mt::SendFeedback snapshot;
    std::deque<std::pair<Clock::time_point, std::uint32_t>> figures;  // at most 10 s
    bool has_previous_figure = false;
    std::uint32_t previous_figure = 0;
    Clock::time_point last_increase;
    Clock::time_point last_congestion;
    std::optional<Clock::time_point> last_decrease;
    double target = 0;
    std::uint32_t ceiling = 0;
    std::uint32_t applied = 0;  // what the capture was last told
};

RateState rate_state_new(std::uint8_t path, std::uint32_t monitors, std::uint32_t first, Clock::time_point now);

// What one feedback value asks of the capture.
struct RateDecision {
    bool key_frame = false;
    std::optional<std::uint32_t> bitrate;
};

// One new feedback value (its version differs from the last one read).
RateDecision rate_on_feedback(RateState& state, const mt::SendFeedback& value, Clock::time_point now);

// The capture side: its worker's controls and its track's feedback.
class RateCapture {
  public:
    virtual ~RateCapture() = default;
    virtual RateState& rate() = 0;
    virtual const mt::VideoTrackInput* feedback() const = 0;
    virtual void set_bitrate(std::uint32_t kbps) = 0;
    virtual void request_key_frame() = 0;
};

// After the set of captures changed: ceilings for the new count, applied bitrates clamped to them.
void rate_reset(std::span<RateCapture* const> captures, std::uint8_t path, Clock::time_point now);
// Every turn of the actor: each capture with a new feedback value.
void rate_pass(std::span<RateCapture* const> captures, Clock::time_point now);

}  // namespace velorn::app::link::media::rate
