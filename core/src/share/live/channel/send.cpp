#include "core/src/share/live/channel/send.hpp"

namespace velorn::core::share {

boost::asio::awaitable<void> p2p_wait_buffered(link::rtc::DataChannel& channel) {
    co_await channel.drain_to(k_send_high_water, k_send_wait_limit);
}

boost::asio::awaitable<Result<void>> p2p_channel_send(link::rtc::DataChannel& channel, FrameKind kind,
                                                      std::uint32_t id,
                                                      std::span<const std::uint8_t> payload) {
    for (const auto& frame : frame_pieces(kind, id, payload)) {
        co_await p2p_wait_buffered(channel);
        if (auto sent = channel.send(frame); !sent) co_return sent;
    }
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> p2p_channel_send_open(link::rtc::DataChannel& channel,
                                                           std::span<const std::uint8_t> message) {
    co_await p2p_wait_buffered(channel);
    if (channel.state() != link::rtc::ChannelState::Open) co_return fail(Error::message("kanal kapalı"));
    co_return channel.send(message);
}

Result<void> p2p_channel_send_json(link::rtc::DataChannel& channel, std::string_view text) {
    // Text and binary messages are told apart by the channel's own framing of the stack.
    return channel.send_text(text);
}

}  // namespace velorn::core::share
