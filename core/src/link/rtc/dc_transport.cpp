#include "core/src/link/rtc/dc_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/src/ctx/spawn.hpp"
#include "core/src/ctx/async_wait.hpp"

namespace velorn::core::link::rtc {
namespace detail {

// What a channel's handlers signal from its creation on: messages waiting in the channel, the end of
// the channel, the open signal and the low-water signal. Received messages stay in the channel (which
// bounds them) until the reader takes them.
struct DcShared {
    std::mutex mutex;
    bool closed = false;
    std::optional<ctx::Completer<void>> arrival;  // the one waiting receiver
    std::optional<ctx::Completer<void>> open_signal;

    ctx::AsyncMutex read_lock;
    // One chunked message at a time: the pieces of two messages sent at once never interleave.
    ctx::AsyncMutex send_lock;
    ctx::WakeSignal low_water;

    void readable() {
        std::optional<ctx::Completer<void>> wake;
        {
            std::lock_guard guard(mutex);
            wake.swap(arrival);
        }
        if (wake) wake->set();
    }

    void end() {
        std::optional<ctx::Completer<void>> wake;
        std::optional<ctx::Completer<void>> never_opened;  // dropped: the open signal reports "closed"
        {
            std::lock_guard guard(mutex);
            closed = true;
            wake.swap(arrival);
            never_opened.swap(open_signal);
        }
        if (wake) wake->set();
        low_water.wake_all();
    }

    void opened() {
        std::optional<ctx::Completer<void>> signal;
        {
            std::lock_guard guard(mutex);
            signal.swap(open_signal);
        }
        if (signal) signal->set();
    }

    // The next data-channel message; "closed" once the channel ended and nothing is left.
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> next(DataChannel& channel) {
        for (;;) {
            ctx::Pending<void> wake;
            {
                std::lock_guard guard(mutex);
                if (auto message = channel.receive()) co_return std::move(*message);
                if (closed) co_return fail("closed");
                arrival.emplace();
                wake = arrival->pending();
            }
            co_await ctx::async_join(wake);
        }
    }
};

namespace {

std::vector<std::uint8_t> framed(std::uint8_t more, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out;
    out.reserve(payload.size() + 1);
    out.push_back(more);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace
}  // namespace detail

DetachedChannel::DetachedChannel(PendingChannel pending, PathHolder path)
    : m_channel(std::move(pending.channel)),
      m_shared(std::move(pending.shared)),
      m_path(std::move(path)),
      m_channel_byte(pending.channel_byte),
      m_chunked(pending.chunked) {}

boost::asio::awaitable<Result<void>> DetachedChannel::send(std::span<const std::uint8_t> message) {
    co_return co_await rtc_dc_send(*this, message);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> DetachedChannel::recv() {
    co_return co_await rtc_dc_recv(*this);
}

std::uint8_t DetachedChannel::path() const { return static_cast<std::uint8_t>(path_from_holder(m_path)); }

boost::asio::awaitable<Result<PendingChannel>> rtc_dc_create(PeerConnection& pc, std::uint8_t channel_byte,
                                                             Delivery delivery) {
    auto shared = std::make_shared<detail::DcShared>();
    shared->open_signal.emplace();
    ctx::Pending<void> opened = shared->open_signal->pending();

    ChannelEvents events;
    events.on_open = [shared] { shared->opened(); };
    // The reader is woken from the stack's thread: one post to wherever it runs.
    events.on_arrival = [shared] { shared->readable(); };
    events.on_close = [shared](std::optional<Error>) { shared->end(); };
    events.on_buffered_amount_low = [shared] { shared->low_water.wake_all(); };

    ChannelOptions options{channel_byte, fmt::format("vq{}", channel_byte), delivery};
    auto channel = co_await pc.open_channel(std::move(options), std::move(events));
    if (!channel) {
        const Error& e = channel.error();
        co_return fail("dc_create", e.code == "dc_create" ? e.detail : e.text());
    }
    co_return PendingChannel{std::move(opened), std::move(*channel), channel_byte,
                             delivery == Delivery::Ordered, std::move(shared)};
}

boost::asio::awaitable<Result<std::shared_ptr<DetachedChannel>>> rtc_dc_detach(PendingChannel pending,
                                                                               PathHolder path) {
    const auto deadline = std::chrono::steady_clock::now() + k_dc_open_wait;
    if (!co_await ctx::wait_until(pending.opened, deadline)) co_return fail("timeout");
    if (!pending.opened.join()) co_return fail("closed");  // ready here: the channel went away unopened

    pending.channel->set_buffered_amount_low_threshold(k_dc_low_water);
    co_return std::make_shared<DetachedChannel>(std::move(pending), std::move(path));
}

boost::asio::awaitable<Result<void>> rtc_dc_send(DetachedChannel& channel,
                                                 std::span<const std::uint8_t> message) {
    DataChannel& dc = *channel.m_channel;
    if (!channel.m_chunked) {
        if (message.size() > k_dc_unchunked_max) co_return fail("too_large");
        if (auto sent = dc.send(detail::framed(0, message)); !sent) co_return fail("closed");
        co_return Result<void>{};
    }

    auto shared = channel.m_shared;
    auto locked = shared->send_lock.lock();
    co_await ctx::async_join(locked);
    ctx::AsyncMutexGuard held{shared->send_lock};
    std::size_t offset = 0;
    do {
        const std::size_t size = std::min(k_dc_piece, message.size() - offset);
        const bool more = offset + size < message.size();

        const auto noted = std::chrono::steady_clock::now();
        // A channel that closed meanwhile fails the write below at once instead of waiting here.
        while (dc.buffered_amount() > k_dc_high_water && dc.state() == ChannelState::Open &&
               std::chrono::steady_clock::now() - noted < k_dc_drain_wait) {
            co_await ctx::wait_until(channel.m_shared->low_water.wait(),
                                        std::chrono::steady_clock::now() + k_dc_recheck);
        }
        auto sent = dc.send(detail::framed(more ? 1 : 0, message.subspan(offset, size)));
        if (!sent) co_return fail("closed");
        offset += size;
    } while (offset < message.size());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> rtc_dc_recv(DetachedChannel& channel) {
    detail::DcShared& shared = *channel.m_shared;
    co_await ctx::async_join(shared.read_lock.lock());
    ctx::AsyncMutexGuard guard{shared.read_lock};

    std::vector<std::uint8_t> gathered;
    for (;;) {
        auto message = co_await shared.next(*channel.m_channel);
        if (!message) co_return std::unexpected(message.error());
        // An empty read, or a message larger than the receive buffer, is a failed read.
        if (message->empty() || message->size() > k_dc_recv_buffer) co_return fail("closed");
        if (!channel.m_chunked) co_return std::vector<std::uint8_t>(message->begin() + 1, message->end());
        if (gathered.size() + message->size() > k_dc_chunked_max) co_return fail("too_large");
        gathered.insert(gathered.end(), message->begin() + 1, message->end());
        if ((*message)[0] == 0) co_return gathered;
    }
}

void rtc_close(DetachedChannel& channel) { channel.channel().close(); }

boost::asio::awaitable<std::optional<PairDescription>> rtc_selected_pair(PeerConnection& pc) {
    auto pair = co_await pc.selected_pair();
    if (!pair || !*pair) co_return std::nullopt;
    co_return rtc_pair_describe(pair_text(**pair));
}

}  // namespace velorn::core::link::rtc
