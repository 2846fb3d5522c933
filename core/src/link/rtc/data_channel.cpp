#include "core/src/link/rtc/data_channel.hpp"

#include "core/src/base/hop_trace.hpp"
#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/observers.hpp"

namespace velorn::core::link::rtc {
namespace detail {
namespace {

ChannelState from_stack(::webrtc::DataChannelInterface::DataState state) {
    switch (state) {
        case ::webrtc::DataChannelInterface::kConnecting:
            return ChannelState::Connecting;
        case ::webrtc::DataChannelInterface::kOpen:
            return ChannelState::Open;
        case ::webrtc::DataChannelInterface::kClosing:
            return ChannelState::Closing;
        case ::webrtc::DataChannelInterface::kClosed:
            return ChannelState::Closed;
    }
    return ChannelState::Closed;
}

}  // namespace

ChannelCore::ChannelCore(std::shared_ptr<EngineCore> engine_core, Strand peer_strand,
                         ChannelOptions channel_options, ChannelEvents channel_events)
    : engine(std::move(engine_core)),
      strand(std::move(peer_strand)),
      options(std::move(channel_options)),
      wants_low_event(static_cast<bool>(channel_events.on_buffered_amount_low)),
      stream_id(options.id),
      events(std::move(channel_events)) {
    if (events.on_arrival) arrival = std::make_shared<const std::function<void()>>(events.on_arrival);
}

ChannelCore::~ChannelCore() = default;

void ChannelCore::attach(::rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) {
    dc = std::move(channel);
    observer = std::make_unique<ChannelObserver>(weak_from_this());
    dc->RegisterObserver(observer.get());
    on_stack_state();  // a channel on a connection that is up may be open already
}

void ChannelCore::on_stack_state() {
    if (!dc) return;
    ChannelState now = from_stack(dc->state());
    if (now == ChannelState::Closed) {
        std::optional<Error> error;
        ::webrtc::RTCError why = dc->error();
        if (!why.ok()) error = Error{"dc_closed", why.message(), {}, 0};
        detach(std::move(error));
        return;
    }
    if (const int id = dc->id(); id >= 0) stream_id.store(static_cast<std::uint16_t>(id));
    state.store(now);
    if (now != ChannelState::Open) wake_drain_waiters();
    if (now == ChannelState::Open && !open_posted) {
        open_posted = true;
        boost::asio::post(strand, [self = shared_from_this()] {
            if (self->close_delivered || self->open_delivered || !self->events.on_open) return;
            self->open_delivered = true;
            self->events.on_open();
        });
    }
}

void ChannelCore::adopt(ChannelEvents owner_events) {
    wants_low_event.store(static_cast<bool>(owner_events.on_buffered_amount_low));
    if (close_delivered) {
        // Closed before its owner got it: the owner still hears the close.
        if (owner_events.on_close) owner_events.on_close(std::nullopt);
        return;
    }
    events = std::move(owner_events);
    if (events.on_arrival) {
        // Set before the waiting messages are looked at: one queued after this wakes its reader
        // itself, one queued before is seen below.
        std::lock_guard lock(inbox_mutex);
        arrival = std::make_shared<const std::function<void()>>(events.on_arrival);
    }
    if (state.load() == ChannelState::Open && !open_delivered && events.on_open) {
        open_delivered = true;
        events.on_open();
        if (close_delivered) return;
    }
    if (received_waiting.load() > 0) deliver_received();
}

void ChannelCore::on_stack_message(const ::webrtc::DataBuffer& buffer) {
    if (!dc) return;
    hop_trace::mark("rtc_in");
    const std::uint64_t size = buffer.data.size();
    bool was_empty = false;
    bool overflow = false;
    std::shared_ptr<const std::function<void()>> wake;
    {
        std::lock_guard lock(inbox_mutex);
        if (inbox_bytes + size > options.receive_limit) {
            overflow = true;
            inbox.clear();
            inbox_bytes = 0;
        } else {
            was_empty = inbox.empty();
            inbox.push_back({std::vector<std::uint8_t>(buffer.data.cdata(), buffer.data.cdata() + size), !buffer.binary});
            inbox_bytes += size;
        }
        received_waiting.store(inbox_bytes);
        wake = arrival;
    }
    if (overflow) {
        k_log.warn("link rtc: kanal {} okunmadan {} bayttan fazlası geldi, kapatılıyor", options.label,
                   options.receive_limit);
        detach(Error{"overflow", fmt::format("more than {} received bytes unread", options.receive_limit), {}, 0});
        return;
    }
    if (wake) {
        (*wake)();
        return;
    }
    // One task per batch: the strand drains everything that arrived until it ran.
    if (was_empty) boost::asio::post(strand, [self = shared_from_this()] { self->deliver_received(); });
}

std::optional<ReceivedMessage> ChannelCore::take_received() {
    std::lock_guard lock(inbox_mutex);
    if (inbox.empty()) return std::nullopt;
    ReceivedMessage message = std::move(inbox.front());
    inbox.pop_front();
    inbox_bytes -= message.data.size();
    received_waiting.store(inbox_bytes);
    return message;
}

void ChannelCore::deliver_received() {
    if (close_delivered) return;
    if (events.on_message) {
        while (auto message = take_received()) {
            if (message->text && events.on_text) {
                events.on_text(std::string(message->data.begin(), message->data.end()));
            } else {
                events.on_message(std::move(message->data));
            }
            if (close_delivered) return;
        }
    }
    if (events.on_readable) events.on_readable();
    // An announced channel adopted with on_arrival: what came before its owner took it.
    if (!events.on_message && !events.on_readable && events.on_arrival) events.on_arrival();
}

void ChannelCore::on_stack_buffered_change() {
    if (!dc) return;
    stack_buffered.store(dc->buffered_amount());
    check_low_water();
}

void ChannelCore::send_on_rtc(::rtc::CopyOnWriteBuffer bytes, bool binary) {
    hop_trace::mark("rtc_out");
    const std::uint64_t size = bytes.size();
    if (dc) {
        // A false return means the stack is closing the channel; its state change reports that, and
        // may detach the channel (drop `dc`) before Send returns.
        const auto channel = dc;
        channel->Send(::webrtc::DataBuffer(std::move(bytes), binary));
        if (dc) stack_buffered.store(dc->buffered_amount());
    }
    pending.fetch_sub(size);
    check_low_water();
}

void ChannelCore::check_low_water() {
    wake_drain_waiters();
    if (!wants_low_event) return;
    if (pending.load() + stack_buffered.load() > low_threshold.load()) return;
    if (!low_armed.exchange(false)) return;
    boost::asio::post(strand, [self = shared_from_this()] {
        if (!self->close_delivered && self->events.on_buffered_amount_low)
            self->events.on_buffered_amount_low();
    });
}

void ChannelCore::detach(std::optional<Error> error) {
    state.store(ChannelState::Closed);
    wake_drain_waiters();
    if (dc) {
        dc->UnregisterObserver();
        dc->Close();
        dc = nullptr;
    }
    post_close(std::move(error));
}

void ChannelCore::post_close(std::optional<Error> error) {
    boost::asio::post(strand, [self = shared_from_this(), error = std::move(error)]() mutable {
        if (self->close_delivered) return;
        self->close_delivered = true;
        ChannelEvents last = std::move(self->events);
        self->events = {};
        if (last.on_close) last.on_close(std::move(error));
    });
}

// ---- observer ----

void ChannelObserver::OnStateChange() {
    if (auto channel = m_channel.lock()) channel->on_stack_state();
}

void ChannelObserver::OnMessage(const ::webrtc::DataBuffer& buffer) {
    if (auto channel = m_channel.lock()) channel->on_stack_message(buffer);
}

void ChannelObserver::OnBufferedAmountChange(uint64_t) {
    if (auto channel = m_channel.lock()) channel->on_stack_buffered_change();
}

}  // namespace detail

// ---- DataChannel ----

DataChannel::DataChannel(std::shared_ptr<detail::ChannelCore> core) : m_core(std::move(core)) {}

DataChannel::~DataChannel() { close(); }

std::uint16_t DataChannel::id() const { return m_core->stream_id.load(); }
const std::string& DataChannel::label() const { return m_core->options.label; }
Delivery DataChannel::delivery() const { return m_core->options.delivery; }
ChannelState DataChannel::state() const { return m_core->state.load(); }

std::optional<std::vector<std::uint8_t>> DataChannel::receive() {
    auto message = m_core->take_received();
    if (!message) return std::nullopt;
    return std::move(message->data);
}

std::optional<DataChannel::Message> DataChannel::receive_message() {
    auto message = m_core->take_received();
    if (!message) return std::nullopt;
    return Message{std::move(message->data), message->text};
}

std::uint64_t DataChannel::received_amount() const { return m_core->received_waiting.load(); }

std::uint64_t DataChannel::buffered_amount() const {
    return m_core->pending.load() + m_core->stack_buffered.load();
}

void DataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
    m_core->low_threshold.store(bytes);
}

Result<void> DataChannel::send(std::span<const std::uint8_t> message) { return m_core->queue_send(message, true); }

Result<void> DataChannel::send_text(std::string_view text) {
    return m_core->queue_send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false);
}

namespace detail {

Result<void> ChannelCore::queue_send(std::span<const std::uint8_t> message, bool binary) {
    ChannelCore& c = *this;
    if (message.size() > k_max_message_bytes) {
        return fail("too_large", fmt::format("{} bytes, at most {}", message.size(), k_max_message_bytes));
    }
    switch (c.state.load()) {
        case ChannelState::Open:
            break;
        case ChannelState::Connecting:
            return fail("not_open", c.options.label);
        default:
            return fail("closed", c.options.label);
    }
    const std::uint64_t size = message.size();
    const std::uint64_t queued = c.pending.fetch_add(size) + c.stack_buffered.load() + size;
    if (queued > k_max_buffered_bytes) {
        c.pending.fetch_sub(size);
        return fail("buffer_full", fmt::format("{} bytes queued", queued - size));
    }
    if (queued > c.low_threshold.load()) c.low_armed.store(true);
    ::rtc::CopyOnWriteBuffer bytes(message.data(), message.size());
    if (!c.engine->post([core = shared_from_this(), bytes = std::move(bytes), binary]() mutable {
            core->send_on_rtc(std::move(bytes), binary);
        })) {
        c.pending.fetch_sub(size);
        return fail("closed", "rtc engine stopped");
    }
    return {};
}

}  // namespace detail

boost::asio::awaitable<bool> DataChannel::drain_to(std::uint64_t mark, std::chrono::milliseconds limit) {
    detail::ChannelCore& c = *m_core;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto open = [&c] { return c.state.load() == ChannelState::Open; };
    while (true) {
        if (buffered_amount() <= mark) co_return true;
        if (!open()) co_return false;
        c.drain_waiters.fetch_add(1);
        auto woken = c.drained.wait();
        // Looked at again once registered: a drop before wait() woke nobody.
        const bool done = buffered_amount() <= mark || !open();
        const bool in_time = done || co_await ctx::wait_until(std::move(woken), deadline);
        c.drain_waiters.fetch_sub(1);
        if (!in_time) co_return buffered_amount() <= mark;
    }
}

void DataChannel::close() {
    m_core->engine->post([core = m_core] {
        if (core->dc) core->dc->Close();  // the stack reports the close through on_stack_state
    });
}

}  // namespace velorn::core::link::rtc
