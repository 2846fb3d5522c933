#include "core/src/link/lan/session_link.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/base/log_burst_timer.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/waits.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::link::lan {
namespace {

using noise_tcp::Bytes;
constexpr log::Target k_log{"velorn_core::link::lan_direct"};
constexpr std::size_t k_refused_burst = 5;
constexpr std::chrono::seconds k_refused_interval{60};

// The peer decides how many of its signals are refused: the lines about them come in bursts.
std::shared_ptr<log::TimedLogBurst> refused_signals_log() {
    return log::TimedLogBurst::make(k_refused_burst, k_refused_interval, [](std::uint64_t count) {
        k_log.info("link lan sinyal: {} sinyal daha reddedildi", count);
    });
}

boost::asio::awaitable<void> lan_signal_write_task(std::shared_ptr<noise_tcp::NoiseTcpLink> link, Bytes message) {
    auto sending = link->send(std::move(message));
    (void)co_await std::move(sending);
}

// Shuts the link once the session is closed, so the reader's pending receive ends.
boost::asio::awaitable<void> watch_closed(std::weak_ptr<noise_tcp::NoiseTcpLink> weak_link,
                                          std::weak_ptr<LanSessionPort> weak_session, std::chrono::milliseconds tick) {
    for (;;) {
        co_await session::pause_for(tick);
        auto link = weak_link.lock();
        if (!link) co_return;
        auto s = weak_session.lock();
        if (!s || s->closed()) {
            link->shutdown();
            co_return;
        }
    }
}

}  // namespace

boost::asio::awaitable<chan::ChanResult<void>> LanDataLink::send(Bytes message) {
    auto sending = m_link->send_tagged(k_lan_data, std::move(message));
    co_return co_await std::move(sending);
}

boost::asio::awaitable<chan::ChanResult<Bytes>> LanDataLink::recv() {
    co_return chan::chan_fail(chan::ChanError::closed());
}

chan::ChanResult<void> lan_signal_send(const std::shared_ptr<noise_tcp::NoiseTcpLink>& link, const signal::Sig& sig) {
    std::string text;
    try {
        text = signal::sig_to_json(sig).dump();
    } catch (const std::exception& e) {
        return chan::chan_fail(chan::ChanError::text(e.what()));
    }
    Bytes message;
    message.reserve(text.size() + 1);
    message.push_back(k_lan_signal);
    message.insert(message.end(), text.begin(), text.end());
    ctx::core_spawn(lan_signal_write_task(link, std::move(message)));
    return {};
}

boost::asio::awaitable<void> lan_session_reader(std::shared_ptr<noise_tcp::NoiseTcpLink> link,
                                                std::shared_ptr<LanSessionPort> session, std::chrono::milliseconds tick) {
    ctx::core_spawn(watch_closed(link, session, tick));
    auto refused = refused_signals_log();
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        const std::uint64_t waits = link->recv_waits();
        auto got = co_await link->recv_tagged();
        const bool waited = link->recv_waits() != waits;
        if (!got) {
            if (!session->closed()) co_await session->close_transport();
            break;
        }
        const std::optional<std::uint8_t> type = got->first;
        Bytes body = std::move(got->second);
        if (!type) continue;
        if (*type == k_lan_data) {
            (void)session->deliver_data(std::move(body));
            // A message read without a wait never left this coroutine: what its dispatch handed on
            // (and the other tasks on this thread) runs now.
            if (!waited) {
                auto yielding = boost::asio::defer(boost::asio::use_awaitable);
                co_await std::move(yielding);
            }
        } else if (*type == k_lan_signal) {
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            auto value = parse_json_or_discarded(text);
            if (value.is_discarded()) continue;
            auto sig = signal::sig_from_payload(value);
            if (!sig) continue;
            auto applying = session->apply_signal(std::move(*sig));
            auto applied = co_await std::move(applying);
            if (!applied && refused->take(executor)) k_log.info("link lan sinyal: {}", applied.error().to_text());
        }
    }
    // What the last interval did not log is told as the session's link ends.
    refused->report_unlogged();
}

}  // namespace velorn::core::link::lan
