#pragma once
// The last failure a screen channel reported: the screen_send probe answers it for 600 s instead of a
// fresh, optimistic check; a capture that starts clears it. Process-wide, under one mutex.

#include <chrono>
#include <optional>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::media::screen {

inline constexpr std::chrono::seconds k_screen_failure_kept{600};

// Stores `cap` with the time, or clears the cache with none.
void screen_probe_cache_store(std::optional<core::link::caps_registry::Cap> cap,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The stored failure while younger than 600 s (a time in the future counts as young).
std::optional<core::link::caps_registry::Cap> screen_probe_cache_get(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velorn::app::link::media::screen
