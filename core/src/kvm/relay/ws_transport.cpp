// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/kvm/relay/ws_transport.hpp"

#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "core/src/kvm/relay/access.hpp"

namespace velorn::core::kvm::relay {

namespace asio = boost::asio;

asio::awaitable<ChanResult<void>> WsRelayTransport::send(Bytes frame) {
    if (frame.size() < 2) co_return link::chan::chan_fail(ChanError::proto("short_frame"));
    if (frame[1] >= 3) co_return link::chan::chan_fail(ChanError::proto("codec"));
    if (frame[0] == kvm::input::k_channel_control) co_return link::chan::chan_fail(ChanError::proto("ws_text_not_allowed"));
    frame.erase(frame.begin(), frame.begin() + 2);
    co_return co_await m_relay->send(std::move(frame));
}

asio::awaitable<ChanResult<Inbound>> WsRelayTransport::recv() {
    auto got = co_await m_relay->recv();
    if (!got) co_return link::chan::chan_fail(got.error());
    Inbound in{std::move(*got), false};
    if (in.frame.size() >= 2 && in.frame[0] == kvm::input::k_channel_control &&
        in.frame[1] == link::signal::k_kvm_note_codec) {
        in.frame[1] = kvm::input::k_codec_noise;
        in.note = true;
    }
    co_return in;
}

asio::awaitable<void> WsRelayTransport::close() {
    auto closing = ctx::core_spawn([](std::shared_ptr<link::signal::WsRelay> relay) -> asio::awaitable<void> {
        co_await relay->close_politely();
    }(m_relay));
    if (!co_await ctx::wait_until(std::move(closing), std::chrono::steady_clock::now() + k_close_wait)) m_relay->close();
}

asio::awaitable<Result<std::shared_ptr<WsRelayTransport>>> kvm_relay_ws_connect(std::string relay_url,
                                                                                 std::string ticket,
                                                                                 link::signal::RelayOptions options,
                                                                                 std::chrono::milliseconds deadline) {
    if (auto auth = kvm_relay_authorization(ticket); !auth) co_return std::unexpected(auth.error());
    options.kvm_frames = true;
    options.max_message_bytes = k_relay_max_message_bytes;
    options.connect_deadline = deadline;
    auto relay = co_await link::signal::signal_ws_connect(deadline, std::move(relay_url), std::move(ticket),
                                                          std::move(options));
    if (!relay) {
        const ChanError& e = relay.error();
        if (e.kind == ChanError::Kind::Timeout) co_return fail("relay_timeout");
        co_return fail(e.to_text());
    }
    co_return std::make_shared<WsRelayTransport>(std::move(*relay));
}

}  // namespace velorn::core::kvm::relay
