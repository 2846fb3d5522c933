#pragma once
// A refused media channel (audio or microphone): the channel still opens, hears one "failed" state
// notice with the refusal and is closed with code 5 200 ms later. Its messages and close are ignored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::audio {

struct Refusal {
    std::uint8_t chan_kind = 0;
    std::uint8_t record_kind = 0;  // of the state notice
    core::link::caps_registry::Cap cap;
    // Runs a job after a delay off the link's thread; none: the channel is not closed by us. The
    // close goes to the session the channel came on, never to the device's newer one.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
};

inline constexpr std::uint8_t k_close_refused = 5;
inline constexpr auto k_refusal_close_delay = std::chrono::milliseconds(200);

std::unique_ptr<core::link::session::ChanHandler> refusal_handler(Refusal refusal);

}  // namespace velorn::app::link::audio
