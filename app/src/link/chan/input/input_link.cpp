// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/chan/input/input_link.hpp"

#include <map>

#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/link_handle.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::chan::input {
namespace {

namespace lchan = core::link::chan;
constexpr std::uint8_t k_kind_input = static_cast<std::uint8_t>(session::ChanKind::Input);
constexpr std::uint8_t k_kind_clip = static_cast<std::uint8_t>(session::ChanKind::Clip);
constexpr std::uint8_t k_codec_max = 2;
constexpr std::uint8_t k_codec_records = 1;

struct InputRegistry {
    std::mutex mutex;
    std::map<std::int64_t, std::weak_ptr<InputLinkState>> states;
    std::mutex acceptor_mutex;
    std::shared_ptr<InputAcceptor> acceptor;
};

InputRegistry& input_registry() {
    static InputRegistry registry;
    return registry;
}

// A peer's codec byte: 0 and 2 carry frames, 1 link records; anything else closes the channel.
lchan::ChanResult<void> input_check_codec(std::uint8_t codec) {
    if (codec > k_codec_max) return lchan::chan_fail(lchan::ChanError::proto("codec"));
    return {};
}

class InputHandler final : public session::ChanHandler {
  public:
    InputHandler(std::shared_ptr<InputLinkState> state, std::shared_ptr<InputTransport> transport,
                 std::shared_ptr<InputAcceptor> acceptor, std::int64_t device_id = 0)
        : m_state(std::move(state)),
          m_transport(std::move(transport)),
          m_acceptor(std::move(acceptor)),
          m_device_id(device_id) {}
    ~InputHandler() override { give_up(); }
    std::uint8_t kind() const override { return k_kind_input; }
    void on_open(const session::ChanContext& context) override {
        m_state->fill(k_kind_input, ChanSlot{context.sink, context.channel, context.link});
        // A channel the peer opened is closed on its link, whatever here ends it, so the peer hears of it.
        if (m_transport)
            m_state->set_closer([link = context.link](std::uint8_t channel, std::uint8_t code) {
                if (auto l = link.lock()) l->close_channel(channel, code);
            });
        if (m_acceptor && m_transport && !m_started) {
            m_started = true;
            m_acceptor->start(context, m_transport);
        }
    }
    lchan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (auto checked = input_check_codec(codec); !checked) return checked;
        if (codec != k_codec_records) m_state->queue(k_kind_input, codec, body);
        return {};
    }
    void on_close(const session::CloseCause& cause) override {
        // Gone from the link: a later close here has nothing to tell, and its id may be another's by then.
        if (m_transport) (void)m_state->take_closer();
        m_state->close_receiving(cause);
        give_up();
    }
    // The session is closing from this side: on a channel the peer opened (its input is injected
    // here) nothing queued is taken from now on. A channel this side opened ends with the close as
    // before, so a controlling session's reconnect finds the session gone.
    void on_closing(const session::CloseCause& cause) override {
        if (m_transport) m_state->closing_here(cause);
    }

  private:
    // An accepted channel that ends without having opened gives its accept back, once.
    void give_up() {
        if (!m_acceptor || !m_transport || m_started) return;
        m_started = true;
        m_acceptor->abandoned(m_device_id);
    }

    std::shared_ptr<InputLinkState> m_state;
    std::shared_ptr<InputTransport> m_transport;  // incoming channels only
    std::shared_ptr<InputAcceptor> m_acceptor;
    std::int64_t m_device_id;
    bool m_started = false;  // started, or given back
};

class ClipHandler final : public session::ChanHandler {
  public:
    explicit ClipHandler(std::int64_t device_id) : m_device_id(device_id) {}
    std::uint8_t kind() const override { return k_kind_clip; }
    void on_open(const session::ChanContext& context) override {
        m_device_id = context.peer.device_id;
        if (auto state = input_chan_lookup(m_device_id)) state->fill(k_kind_clip, ChanSlot{context.sink, context.channel, context.link});
    }
    lchan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (auto checked = input_check_codec(codec); !checked) return checked;
        if (codec == 0) {
            if (auto state = input_chan_lookup(m_device_id)) state->queue(k_kind_clip, 0, body);
        } else if (codec == k_codec_records) {
            // File offers and their answers travel as link records; a malformed list closes the channel.
            auto records = core::link::frame::link_record_read(body);
            if (!records) return lchan::chan_fail(records.error());
            for (const auto& r : *records) session::link_notify_control_listeners(m_device_id, r);
        }
        return {};
    }
    void on_close(const session::CloseCause&) override {
        if (auto state = input_chan_lookup(m_device_id)) state->empty_clip();
    }

  private:
    std::int64_t m_device_id;
};

class InputService final : public session::ChannelService {
  public:
    std::uint8_t kind() const override { return k_kind_input; }
    // Without the key the peer proved nothing is accepted.
    std::expected<std::unique_ptr<session::ChanHandler>, core::link::caps_registry::Cap> accept(
        const session::PeerRecord&, std::string_view) override {
        return std::unexpected(session::cap_unsupported("not_granted"));
    }
    std::expected<std::unique_ptr<session::ChanHandler>, core::link::caps_registry::Cap> accept_keyed(
        const session::PeerRecord& peer, const session::PeerKey& key, std::string_view) override {
        std::shared_ptr<InputAcceptor> acceptor;
        {
            std::lock_guard lock(input_registry().acceptor_mutex);
            acceptor = input_registry().acceptor;
        }
        if (!acceptor) return std::unexpected(session::cap_unsupported("kvm_off"));
        if (auto refused = acceptor->decide(peer, key)) return std::unexpected(std::move(*refused));
        auto transport = input_chan_open(peer.device_id, 0);
        return std::make_unique<InputHandler>(transport->state, transport, std::move(acceptor), peer.device_id);
    }
    // The acceptor waits for the controller's admission.
    session::AcceptRuns accept_runs() const override { return session::AcceptRuns::Blocking; }
    // Where the input sessions run (the installed acceptor's word). Consent tracking wraps every
    // service and does not pass this on, so in the application the lines are read on the
    // application runtime: reading them on the sessions' thread measured slower at the tail.
    core::ctx::RuntimeHandle reader_runtime() const override {
        std::lock_guard lock(input_registry().acceptor_mutex);
        return input_registry().acceptor ? input_registry().acceptor->reader_runtime() : core::ctx::RuntimeHandle{};
    }
};

class ClipService final : public session::ChannelService {
  public:
    std::uint8_t kind() const override { return k_kind_clip; }
    std::expected<std::unique_ptr<session::ChanHandler>, core::link::caps_registry::Cap> accept(
        const session::PeerRecord& peer, std::string_view) override {
        if (!input_chan_lookup(peer.device_id)) {
            std::lock_guard lock(input_registry().acceptor_mutex);
            if (!input_registry().acceptor) return std::unexpected(session::cap_unsupported("kvm_off"));
        }
        return std::make_unique<ClipHandler>(peer.device_id);
    }
};

}  // namespace

void InputLinkState::fill(std::uint8_t kind, ChanSlot slot) {
    if (kind == k_kind_clip) {
        std::lock_guard lock(m_clip_mutex);
        m_clip = std::move(slot);
    } else {
        std::lock_guard lock(m_input_mutex);
        m_input = std::move(slot);
    }
}

void InputLinkState::empty_clip() {
    std::lock_guard lock(m_clip_mutex);
    m_clip.reset();
}

std::optional<ChanSlot> InputLinkState::slot(std::uint8_t kind) const {
    if (kind == k_kind_clip) {
        std::lock_guard lock(m_clip_mutex);
        return m_clip;
    }
    std::lock_guard lock(m_input_mutex);
    return m_input;
}

void InputLinkState::queue(std::uint8_t kind, std::uint8_t codec, std::span<const std::uint8_t> payload) {
    std::shared_ptr<FrameQueue> queue;
    {
        std::lock_guard lock(m_queue_mutex);
        queue = m_queue;
    }
    if (!queue) return;
    const std::size_t size = payload.size() + 2;
    const std::size_t held = m_held_bytes.fetch_add(size) + size;
    if (queue->size() >= k_input_frames_limit || held > k_input_frames_bytes) {
        // The channel stays open until the session's end closes it toward the peer.
        m_held_bytes.fetch_sub(size);
        m_overflowed.store(true);
        mark_closed_here();
        end_queue();
        return;
    }
    Frame frame;
    frame.reserve(size);
    frame.push_back(kind);
    frame.push_back(codec);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!queue->push(std::move(frame))) m_held_bytes.fetch_sub(size);
}

void InputLinkState::close_receiving(std::optional<session::CloseCause> cause) {
    if (cause && cause->kind != session::CloseCause::Kind::Peer) mark_closed_here();
    if (cause) {
        std::lock_guard lock(m_reason_mutex);
        if (!m_reason) m_reason = std::move(cause);
    }
    end_queue();
    std::lock_guard lock(m_input_mutex);
    m_input.reset();
}

void InputLinkState::closing_here(session::CloseCause cause) {
    mark_closed_here();
    {
        std::lock_guard lock(m_reason_mutex);
        if (!m_reason) m_reason = std::move(cause);
    }
    end_queue();
}

void InputLinkState::end_queue() {
    m_closed.store(true);
    std::shared_ptr<FrameQueue> queue;
    {
        std::lock_guard lock(m_queue_mutex);
        queue = std::exchange(m_queue, nullptr);
    }
    if (queue) queue->close();
}

std::optional<session::CloseCause> InputLinkState::close_reason() const {
    std::lock_guard lock(m_reason_mutex);
    return m_reason;
}

void InputLinkState::set_closer(ChannelCloser closer) {
    std::lock_guard lock(m_closer_mutex);
    m_closer = std::move(closer);
}

std::optional<ChannelCloser> InputLinkState::take_closer() {
    std::lock_guard lock(m_closer_mutex);
    return std::exchange(m_closer, std::nullopt);
}

boost::asio::awaitable<lchan::ChanResult<void>> InputTransport::send(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) co_return lchan::chan_fail(lchan::ChanError::proto("short_frame"));
    if (auto checked = input_check_codec(frame[1]); !checked) co_return checked;
    // Clip kinds on the clip channel while one is open, else the input channel; none drops the frame.
    std::optional<ChanSlot> slot;
    if (frame[0] == k_kind_clip) slot = state->slot(k_kind_clip);
    if (!slot) slot = state->slot(k_kind_input);
    if (!slot || !slot->sink) co_return lchan::ChanResult<void>{};
    Frame framed;
    framed.reserve(frame.size());
    framed.push_back(slot->channel);
    framed.insert(framed.end(), frame.begin() + 1, frame.end());
    co_return co_await slot->sink->send_framed_now(slot->channel, std::move(framed));
}

boost::asio::awaitable<std::optional<Frame>> InputTransport::recv() {
    auto frame = co_await m_queue->pop();
    if (frame) state->taken(frame->size());
    co_return frame;
}

std::uint8_t InputTransport::path() const {
    // The input channel's own session: the device's newer one may run on another path.
    if (const auto slot = state->slot(k_kind_input))
        if (auto link = slot->link.lock()) {
            const auto path = static_cast<std::uint8_t>(link->path());
            if (path != 255) return path;
        }
    return m_path;
}

std::shared_ptr<InputTransport> input_chan_open(std::int64_t device_id, std::uint8_t path) {
    auto queue = std::make_shared<FrameQueue>();
    auto state = std::make_shared<InputLinkState>(device_id, queue);
    {
        auto& r = input_registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
        r.states[device_id] = state;
    }
    return std::make_shared<InputTransport>(std::move(state), std::move(queue), path);
}

void input_chan_set_closer(InputLinkState& state, ChannelCloser closer) { state.set_closer(std::move(closer)); }

void input_chan_close(const std::shared_ptr<InputLinkState>& state, std::uint8_t code) {
    std::vector<std::uint8_t> channels;
    if (auto input = state->slot(k_kind_input)) channels.push_back(input->channel);
    if (auto clip = state->slot(k_kind_clip)) channels.push_back(clip->channel);
    // No reason yet: a peer's close that crosses this one still gives the end reason.
    state->mark_closed_here();
    state->close_receiving(std::nullopt);
    state->empty_clip();
    if (auto closer = state->take_closer())
        for (auto channel : channels) (*closer)(channel, code);
    auto& r = input_registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.states.find(state->device_id); it != r.states.end() && it->second.lock() == state)
        r.states.erase(it);
}

std::optional<session::CloseCause> input_chan_close_reason(const InputLinkState& state) { return state.close_reason(); }

std::shared_ptr<InputLinkState> input_chan_lookup(std::int64_t device_id) {
    auto& r = input_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.states.find(device_id);
    return it == r.states.end() ? nullptr : it->second.lock();
}

void input_set_acceptor(std::shared_ptr<InputAcceptor> acceptor) {
    std::lock_guard lock(input_registry().acceptor_mutex);
    input_registry().acceptor = std::move(acceptor);
}

std::unique_ptr<session::ChanHandler> input_outgoing_handler(std::shared_ptr<InputLinkState> state) {
    return std::make_unique<InputHandler>(std::move(state), nullptr, nullptr);
}

std::unique_ptr<session::ChanHandler> clip_handler(std::int64_t device_id) {
    return std::make_unique<ClipHandler>(device_id);
}

std::shared_ptr<session::ChannelService> input_channel_service() { return std::make_shared<InputService>(); }
std::shared_ptr<session::ChannelService> clip_channel_service() { return std::make_shared<ClipService>(); }

}  // namespace velorn::app::link::chan::input
