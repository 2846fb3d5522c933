#pragma once
// The peer's status reports as `link:view` events, which go to every window: its ScreenState records
// as "state" events and its input channel's statuses as "input_status". The first of a burst goes out
// at once; later ones inside `k_screen_state_spacing` wait, the last of each monitor and the last
// input status kept, and go out together when the spacing ends. Any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/src/link/media/view/session.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::chrono::milliseconds k_screen_state_spacing{100};
// Monitors whose states wait at once; a burst naming more drops the states of the others.
inline constexpr std::size_t k_max_held_states = 32;

void view_on_screen_state(const std::shared_ptr<ViewSession>& session, std::string monitor, std::uint8_t code);
void view_on_input_status(const std::shared_ptr<ViewSession>& session, std::uint8_t code);

}  // namespace velorn::app::link::media::view
