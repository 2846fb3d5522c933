#pragma once
// Sending on a share's data channels. Binary sends first wait for the channel's queue to drain to
// k_send_high_water (woken by the channel, no poll); after k_send_wait_limit they send all the same.
// Control messages never wait, so a head or an end is not held behind another request's body.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/link/rtc/data_channel.hpp"
#include "core/src/share/http_channel.hpp"

namespace velorn::core::share {

inline constexpr std::uint64_t k_send_high_water = 1024 * 1024;
inline constexpr std::chrono::milliseconds k_send_wait_limit{60'000};

// Waits until the channel holds at most k_send_high_water bytes, or k_send_wait_limit passed.
boost::asio::awaitable<void> p2p_wait_buffered(link::rtc::DataChannel& channel);

// `payload` as frames of `kind` and `id` (none for an empty one), each after the wait. The first
// failed send ends it with that error; frames sent before stay sent.
boost::asio::awaitable<Result<void>> p2p_channel_send(link::rtc::DataChannel& channel, FrameKind kind,
                                                      std::uint32_t id,
                                                      std::span<const std::uint8_t> payload);

// `message` whole, after the wait; "kanal kapalı" when the channel is not open by then.
boost::asio::awaitable<Result<void>> p2p_channel_send_open(link::rtc::DataChannel& channel,
                                                           std::span<const std::uint8_t> message);

// One control message (compact JSON text), at once.
Result<void> p2p_channel_send_json(link::rtc::DataChannel& channel, std::string_view text);

}  // namespace velorn::core::share
