#include "core/src/share/live/channel/pump.hpp"

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::share {

link::rtc::ChannelEvents ChannelPump::events() {
    link::rtc::ChannelEvents events;
    // Woken from the stack's thread: a message reaches its reader with one post, not two.
    events.on_arrival = [self = shared_from_this()] { self->m_wake.wake_all(); };
    events.on_close = [self = shared_from_this()](std::optional<Error> error) {
        if (error) self->m_failed.store(true);
        self->m_closed.store(true);
        self->m_wake.wake_all();
    };
    return events;
}

boost::asio::awaitable<std::optional<link::rtc::DataChannel::Message>> ChannelPump::next(
    link::rtc::DataChannel& channel) {
    for (;;) {
        auto woken = m_wake.wait();  // taken before looking, so a message in between still wakes it
        if (auto message = channel.receive_message()) co_return message;
        if (m_closed.load() || channel.state() == link::rtc::ChannelState::Closed) co_return std::nullopt;
        co_await ctx::async_join(std::move(woken));
    }
}

}  // namespace velorn::core::share
