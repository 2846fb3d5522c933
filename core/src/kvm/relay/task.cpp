// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/kvm/relay/task.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/src/base/log.hpp"
#include "core/src/kvm/relay/access.hpp"
#include "core/src/kvm/relay/session_loop.hpp"
#include "core/src/kvm/relay/ws_transport.hpp"

namespace velorn::core::kvm::relay {
namespace {

inline constexpr log::Target k_log{"core::kvm::relay"};

namespace asio = boost::asio;

asio::awaitable<void> timer_wait(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

class RelayTask {
public:
    explicit RelayTask(RelayStart start) : m_start(std::move(start)) {
        if (!m_start.wait) m_start.wait = timer_wait;
        if (!m_start.next_ticket) m_start.next_ticket = kvm_relay_ticket;
    }

    asio::awaitable<void> run() {
        if (auto* link = std::get_if<LinkRoad>(&m_start.target)) {
            co_await run_link(*link);
        } else {
            co_await run_relay(std::get<RelayRoad>(m_start.target));
        }
    }

private:
    // However the session ends, the controlled side releases what it holds.
    void ended(bool server_ended, std::string reason) {
        reset_controller();
        if (m_start.events) m_start.events(EvEnded{server_ended, std::move(reason)});
    }
    void reset_controller() {
        if (m_start.controller) m_start.controller(kvm::inject::InjectReset{});
    }

    asio::awaitable<void> run_link(LinkRoad& link) {
        RelayChannel ch =
            kvm_relay_new(m_start.config, true, m_start.events, m_start.controller, *m_start.clock);
        LoopResult result = std::unexpected(std::string());
        auto first = kvm_relay_handshake(ch);
        if (!first) {
            result = std::unexpected(first.error());
        } else {
            bool sent = true;
            if (*first) {
                auto ok = co_await link.transport->send(std::move(**first));
                if (!ok) {
                    result = std::unexpected(ok.error().to_text());
                    sent = false;
                }
            }
            if (sent) result = co_await kvm_relay_link_out(link.transport, ch, m_start.commands);
        }
        reset_controller();
        if (link.close) link.close();
        if (result) co_return ended(result->server_ended, result->reason);
        auto [reason, state] = link.close_state ? link.close_state() : std::pair<std::string, std::string>{"link_closed", "-"};
        k_log.info("kvm: link kanalı bitti: {} ({})", result.error(), state);
        ended(false, reason);
    }

    asio::awaitable<void> run_relay(RelayRoad& road) {
        RelayChannel ch =
            kvm_relay_new(m_start.config, false, m_start.events, m_start.controller, *m_start.clock);
        if (!kvm_relay_url_allowed(road.client.base_url, road.relay_url)) co_return ended(false, "relay_not_allowed");
        int reconnects = 0;
        std::string ticket = road.ticket;
        for (;;) {
            auto opened = co_await kvm_relay_ws_connect(road.relay_url, ticket, road.options, m_start.connect_deadline);
            if (!opened) {
                const std::string text = opened.error().text();
                if (reconnects >= k_relay_reconnects || text == "server_unavailable" || text == "relay_rate_limited")
                    co_return ended(false, text);
                ++reconnects;
                co_await m_start.wait(std::chrono::milliseconds(700 * reconnects));
                auto fresh = co_await m_start.next_ticket(road.client, m_start.config.session_id);
                if (!fresh) co_return ended(false, fresh.error().code);
                ticket = std::move(*fresh);
                continue;
            }
            if (m_start.events) m_start.events(EvWaiting{});
            std::shared_ptr<WsRelayTransport> transport = std::move(*opened);
            LoopResult result = co_await kvm_relay_link_out(transport, ch, m_start.commands);
            co_await transport->close();
            transport.reset();
            if (result) co_return ended(result->server_ended, result->reason);

            const std::string error = result.error();
            reset_controller();
            kvm_relay_reset(ch);
            if (m_start.events) m_start.events(EvPeerLeft{});
            const std::string reason = kvm_relay_error_reason(error);
            if (reconnects >= k_relay_reconnects) co_return ended(false, reason);
            ++reconnects;
            const int step = error.starts_with("close:") ? 2'000 : 500;
            co_await m_start.wait(std::chrono::milliseconds(step * reconnects));
            auto fresh = co_await m_start.next_ticket(road.client, m_start.config.session_id);
            if (!fresh) {
                const std::string& code = fresh.error().code;
                co_return ended(false, code == "not_pending" || code == "rate_limited" ? code : reason);
            }
            ticket = std::move(*fresh);
        }
    }

    RelayStart m_start;
};

}  // namespace

std::string kvm_relay_error_reason(const std::string& error) {
    if (error == "close:slow_consumer") return "relay_slow_consumer";
    if (error == "close:rate_limited") return "relay_rate_limited";
    return error;
}

asio::awaitable<void> kvm_relay_task(RelayStart start) {
    RelayTask task(std::move(start));
    co_await task.run();
}

}  // namespace velorn::core::kvm::relay
