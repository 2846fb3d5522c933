#include "app/src/link/media/view/input_task.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <mutex>
#include <optional>

#include "app/src/link/media/view/input.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "core/src/link/session/channel_open.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};
namespace session_ns = core::link::session;
using namespace std::chrono_literals;

// How the channel closed, kept for the task that opened it: the peer's close can come before the
// open has returned there, when the view does not hold the channel yet.
struct InputClose {
    std::mutex mutex;
    std::optional<std::pair<std::string, bool>> seen;  // reason, normal close
    std::optional<std::pair<std::string, bool>> get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

class InputChannelHandler final : public session_ns::ChanHandler {
  public:
    InputChannelHandler(std::weak_ptr<ViewSession> session, std::shared_ptr<InputClose> close)
        : m_session(std::move(session)), m_close(std::move(close)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session_ns::ChanKind::Input); }
    void on_open(const session_ns::ChanContext& context) override { m_channel = context.channel; }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        auto session = m_session.lock();
        if (!session || codec != core::kvm::input::k_codec_plain) return {};
        auto read = view_on_input_frames(session, body);
        if (!read) return core::link::chan::chan_fail(core::link::chan::ChanError::text(read.error().text()));
        return {};
    }
    void on_close(const session_ns::CloseCause& cause) override {
        auto session = m_session.lock();
        if (!session) return;
        using K = session_ns::CloseCause::Kind;
        const std::string reason = cause.kind == K::Peer        ? view_fail_reason(cause.code)
                                   : cause.kind == K::Emergency ? "emergency"
                                                                : "peer_offline";
        {
            std::lock_guard lock(m_close->mutex);
            m_close->seen.emplace(reason, cause.kind == K::Local);
        }
        view_on_input_closed(*session, m_channel, reason, cause.kind == K::Local);
    }

  private:
    std::weak_ptr<ViewSession> m_session;
    std::shared_ptr<InputClose> m_close;
    std::uint8_t m_channel = 0;
};

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> input_task(std::weak_ptr<ViewSession> weak, std::chrono::milliseconds delay) {
    if (delay.count() > 0) co_await sleep_for(delay);
    auto session = weak.lock();
    if (!session || session->stopped || !session->link()) co_return;
    {
        std::lock_guard lock(session->mutex);
        if (session->state.input_channel || session->state.opening || session->state.input_off) co_return;
        session->state.opening = true;
    }
    auto link = session->link();
    const auto kind = static_cast<std::uint8_t>(session_ns::ChanKind::Input);
    auto close = std::make_shared<InputClose>();
    auto opened = co_await link->open_channel(kind, std::string(), std::make_unique<InputChannelHandler>(weak, close));
    // Refused busy: the peer still holds a restarted view's older input channel, whose close is on its way.
    for (int busy = 0; !opened && session_ns::chan_refused_for_now(opened.error()) && busy < 4; ++busy) {
        co_await sleep_for(1200ms);
        {
            std::lock_guard lock(session->mutex);
            if (session->stopped || session->state.input_off) break;
        }
        close = std::make_shared<InputClose>();
        opened = co_await link->open_channel(kind, std::string(), std::make_unique<InputChannelHandler>(weak, close));
    }
    bool give_up = false;
    unsigned attempts = 0;
    {
        std::lock_guard lock(session->mutex);
        session->state.opening = false;
        give_up = session->stopped || session->state.input_off;
        attempts = session->state.input_reopen_attempts;
    }
    if (give_up) {
        if (opened) link->close_channel(opened->channel, 0);
        co_return;
    }
    if (!opened) {
        const auto text = opened.error().to_text();
        k_log.info("link view: cihaz {} girdi kanalı açılamadı: {}", session->device(), text);
        session->emit(k_event_view, view_event_input(session->device(), false, text));
        // A reopen after the peer closed the channel keeps trying, further apart each time.
        if (attempts > 0 && session->reopen_input) {
            {
                std::lock_guard lock(session->mutex);
                ++session->state.input_reopen_attempts;
            }
            session->reopen_input(view_input_reopen_delay(attempts));
        }
        co_return;
    }
    const auto hello = view_input_hello();
    if (auto sent = opened->sink->send(opened->channel, core::kvm::input::k_codec_noise, hello); !sent) {
        k_log.warn("link view: girdi merhabası gönderilemedi: {}", sent.error().to_text());
    }
    k_log.info("link view: cihaz {} girdi kanalı açıldı (kanal {})", session->device(), opened->channel);
    const InputChannel channel{opened->sink, opened->channel};
    // The view stopped or handed its input over while the hello went out: the channel is not kept.
    if (!view_on_input_opened(*session, channel)) {
        link->close_channel(channel.channel, 0);
        co_return;
    }
    // Closed before the view held it: handled now (a close handled meanwhile leaves nothing to do).
    if (auto seen = close->get()) view_on_input_closed(*session, channel.channel, seen->first, seen->second);
    session.reset();

    // Keep-alive while the pointer is inside, until the channel changes or the view ends.
    const std::vector<core::kvm::input::InputMsg> keep_alive = {core::kvm::input::Ping{0}};
    for (;;) {
        co_await sleep_for(1s);
        auto s = weak.lock();
        if (!s || s->stopped) co_return;
        bool inside = false;
        {
            std::lock_guard lock(s->mutex);
            if (!s->state.input_channel || s->state.input_channel->channel != channel.channel) co_return;
            inside = s->state.pointer_inside;
        }
        if (inside) (void)send_input_batch(*s, channel, keep_alive);
    }
}

}  // namespace

std::string view_fail_reason(std::uint8_t code) {
    static constexpr std::array<std::string_view, 11> texts = {
        "consent_denied", "consent_timeout", "not_allowed", "peer_screen_unsupported", "busy", "not_allowed",
        "transport_too_weak", "emergency", "error", "not_granted", "key_changed"};
    if (code < 1 || code > texts.size()) return "error";
    return std::string(texts[code - 1]);
}

std::unique_ptr<session_ns::ChanHandler> view_input_channel_handler(std::weak_ptr<ViewSession> session) {
    return std::make_unique<InputChannelHandler>(std::move(session), std::make_shared<InputClose>());
}

void view_input_start(const std::shared_ptr<ViewSession>& session) {
    if (!session || !session->link()) return;
    std::weak_ptr<ViewSession> weak = session;
    session->reopen_input = [weak](std::chrono::milliseconds delay) {
        core::ctx::core_spawn(input_task(weak, delay));
    };
    core::ctx::core_spawn(input_task(weak, std::chrono::milliseconds(0)));
}

}  // namespace velorn::app::link::media::view
