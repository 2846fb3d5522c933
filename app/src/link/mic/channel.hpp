#pragma once
// The microphone channel (kind 7): the serving side's acceptor and handler, and the sending side's
// handler. Records on it: the serving side's state notice (0xB4, {"state", "cap", "detail"}: "live"
// with the `via` word in the detail, or "failed" with a `Cap`) and the sender's gate byte (0xB5).

#include <cstdint>
#include <memory>

#include "app/src/link/mic/controller.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::app::link::mic {

inline constexpr std::uint8_t k_mic_record_state = 0xB4;
inline constexpr std::uint8_t k_kind_mic = static_cast<std::uint8_t>(ls::ChanKind::Mic);
inline constexpr auto k_mic_peer_failed_retry = std::chrono::seconds(60);

// The acceptor: one served peer at a time; another peer is answered "mic_already_shared".
std::shared_ptr<ls::ChannelService> mic_channel_service();
// The sending side's handler of the channel target session `session` opened towards `device`.
std::unique_ptr<ls::ChanHandler> mic_target_handler(std::weak_ptr<MicCtl> ctl, std::int64_t device,
                                                    std::shared_ptr<audio::SessionHandle> session);
// The sending side: the serving peer's notices.
void mic_target_on_message(MicCtl& ctl, std::int64_t device, std::span<const std::uint8_t> body,
                           std::uint8_t codec);

}  // namespace velorn::app::link::mic
