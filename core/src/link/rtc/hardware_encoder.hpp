#pragma once
// The hardware H.264 encoder's render node and the registry of hardware encoders that failed: a node
// whose encoder failed (at its start or while running) is not tried again for 600 s; tracks made
// meanwhile encode with OpenH264 from the start. Process-wide, under one mutex. No tg_owt type here.

#include <chrono>
#include <string>
#include <string_view>

namespace velorn::core::link::rtc {

inline constexpr std::chrono::seconds k_hardware_retry_after{600};

// The first /dev/dri/renderD* that opens for reading and writing, or empty.
std::string find_render_node();

// Records a failure of the node's encoder; a node is entered once, its time is not refreshed.
void hardware_encoder_failed(std::string_view node,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Whether the node failed less than 600 s before `now` (entries that old are dropped first).
bool hardware_encoder_blocked(std::string_view node,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velorn::core::link::rtc
