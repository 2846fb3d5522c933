#pragma once
// The loop that moves one control session's traffic once its transport is up, the same over the
// link's input channel and over the WebSocket relay: the peer's frames to the channel and its answers
// back, the controller's commands (input, coalesced motion, the active flag, the end), input sent at
// once while the flush budget lasts and in batches of one flush per 4 ms under a stream, pings every
// second while active (5 s otherwise), a notice after 3 s of silence and, on the controlling side, the
// end after 20 s of it.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "core/src/kvm/relay/channel.hpp"

namespace velorn::core::kvm::relay {

// An end: its reason and whether the relay service announced it; else the error text.
using LoopResult = std::expected<ControlEnd, std::string>;

inline constexpr std::size_t k_cmd_batch = 257;
// A send the transport has not taken within this time ends the session ("peer_silent"): a peer or
// relay that stopped reading would otherwise hold the loop, its ticks and its end for good.
inline constexpr auto k_send_stall = std::chrono::seconds(20);
inline constexpr std::size_t k_flush_now_count = 513;

// Never closes the transport; the caller does after it returns.
boost::asio::awaitable<LoopResult> kvm_relay_link_out(std::shared_ptr<RelayTransport> transport, RelayChannel& ch,
                                                      std::shared_ptr<RelayCmdQueue> commands);

boost::asio::awaitable<TextResult<void>> kvm_relay_send_frames(RelayTransport& transport, std::vector<Bytes> frames);

}  // namespace velorn::core::kvm::relay
