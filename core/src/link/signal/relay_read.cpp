// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/src/link/signal/relay_loop.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::link::signal::detail {

RelayNotice relay_notice(const std::string& text) {
    auto parsed = parse_json_or_discarded(text);
    if (!parsed.is_object()) return RelayNotice::None;
    auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string()) return RelayNotice::None;
    const auto& tag = t->get_ref<const std::string&>();
    if (tag == "peer") return RelayNotice::Peer;
    if (tag == "peer_left" || tag == "end") return RelayNotice::End;
    return RelayNotice::None;
}

asio::awaitable<void> RelayLoop::reader(std::shared_ptr<RelayLoop> self) {
    for (;;) {
        while (!self->m_ended && self->in_full()) {
            boost::system::error_code ec;
            self->m_read_gate.expires_at(std::chrono::steady_clock::time_point::max());
            co_await self->m_read_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (self->m_ended) co_return;
        // Each message is read straight into the vector that is handed on; the KVM form keeps room
        // for its two-byte header in front.
        Bytes message;
        if (self->m_options.kvm_frames) message = {0, 2};
        auto buffer = asio::dynamic_buffer(message);
        boost::system::error_code ec;
        if (self->m_options.kvm_frames) {
            // Read in pieces up to the bound, so that a larger message is never held whole.
            const std::size_t bound = self->m_options.max_message_bytes;
            for (;;) {
                const std::size_t body = message.size() - 2;
                if (body > bound) break;
                co_await self->m_ws.async_read_some(buffer, bound + 1 - body,
                                                    asio::redirect_error(asio::use_awaitable, ec));
                if (ec || self->m_ws.is_message_done()) break;
            }
            if (!ec && message.size() - 2 > bound) {
                // Larger than any valid message of the input channel: the relay broke the protocol.
                self->deliver_note(false, std::nullopt, std::string(k_kvm_oversized_note));
                self->finish(std::nullopt);
                co_return;
            }
        } else {
            co_await self->m_ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec && self->m_options.kvm_frames) {
            if (ec == websocket::error::closed) {
                const auto& close = self->m_ws.reason();
                std::optional<std::string> reason;
                // A close frame without a code carries no reason at all.
                if (close.code != websocket::close_code::none)
                    reason = std::string(close.reason.data(), close.reason.size());
                self->deliver_note(true, reason, {});
            } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
                       ec == beast::http::error::end_of_stream) {
                self->deliver_note(false, std::nullopt, "ws closed");
            } else {
                self->deliver_note(false, std::nullopt, "ws: " + ec.message());
            }
            self->finish(std::nullopt);
            co_return;
        }
        if (ec) {
            std::optional<std::string> reason;
            if (ec == websocket::error::closed) {
                const auto& r = self->m_ws.reason().reason;
                reason = std::string(r.data(), r.size());
            }
            self->finish(std::move(reason));
            co_return;
        }
        if (self->m_options.kvm_frames) {
            message[0] = self->m_ws.got_binary() ? std::uint8_t{1} : std::uint8_t{0};
            self->deliver(std::move(message));
            continue;
        }
        if (self->m_ws.got_binary()) {
            self->deliver(std::move(message));
            continue;
        }
        const RelayNotice notice = relay_notice(std::string(message.begin(), message.end()));
        if (notice == RelayNotice::Peer) self->on_peer();
        if (notice == RelayNotice::End) {
            self->finish(std::nullopt);
            co_return;
        }
    }
}

}  // namespace velorn::core::link::signal::detail
