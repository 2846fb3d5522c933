// The microphone channel's acceptor and handlers.

#include "app/src/link/mic/channel.hpp"

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/refusal.hpp"
#include "app/src/link/mic/stream.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/link_context.hpp"

namespace velorn::app::link::mic {

namespace {

std::atomic<std::uint64_t> g_serving_serial{1};

std::vector<core::link::frame::LinkRecord> mic_records(std::span<const std::uint8_t> body, std::uint8_t codec) {
    if (codec != 1) return {};
    auto records = core::link::frame::link_record_read(body);
    return records ? std::move(*records) : std::vector<core::link::frame::LinkRecord>{};
}

class MicServingHandler final : public ls::ChanHandler {
  public:
    MicServingHandler(std::weak_ptr<MicCtl> ctl, ls::PeerRecord peer, std::uint64_t serial)
        : m_ctl(std::move(ctl)), m_peer(std::move(peer)), m_serial(serial) {}
    ~MicServingHandler() override { release_pending(); }
    std::uint8_t kind() const override { return k_kind_mic; }

    void on_open(const ls::ChanContext& c) override {
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        std::optional<MicServingRec> previous;
        {
            std::lock_guard lock(ctl->m_serving_mutex);
            if (ctl->m_serving_pending && ctl->m_serving_pending->token == m_serial) ctl->m_serving_pending.reset();
            previous = std::move(ctl->m_serving);
            ctl->m_serving = MicServingRec{m_peer.device_id, m_peer.name, std::nullopt, m_serial, c.channel, false,
                                           nullptr, c.link};
        }
        if (previous && previous->task) previous->task->stop();
        mic_status_emit(*ctl);
        if (!ctl->deps.start_serving) return;
        auto task = ctl->deps.start_serving(ctl, MicServeStart{m_serial, m_peer, c.sink, c.channel, m_active, m_rx});
        if (!task) return;
        {
            std::lock_guard lock(m_task_mutex);
            if (!m_closed) {
                m_task = task;
                task.reset();
            }
        }
        if (task) {
            task->stop();  // the channel closed meanwhile
            return;
        }
        std::lock_guard lock(ctl->m_serving_mutex);
        if (ctl->m_serving && ctl->m_serving->token == m_serial) ctl->m_serving->task = m_task;
    }

    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        for (const auto& r : mic_records(body, codec))
            if (r.kind == k_mic_record_gate && !r.payload.empty()) m_active->store(r.payload[0] != 0);
        const auto ctl = m_ctl.lock();
        mic_rx_message(*m_rx, body, codec, ctl ? ctl->deps.now() : std::chrono::steady_clock::now());
        return {};
    }

    void on_close(const ls::CloseCause&) override {
        release_pending();
        std::shared_ptr<audio::AudioTask> task;
        {
            std::lock_guard lock(m_task_mutex);
            m_closed = true;
            task = std::move(m_task);
        }
        if (task) task->stop();
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        std::lock_guard lock(ctl->m_serving_mutex);
        if (ctl->m_serving && ctl->m_serving->token == m_serial) ctl->m_serving->channel.reset();
    }

  private:
    void release_pending() {
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        std::lock_guard lock(ctl->m_serving_mutex);
        if (ctl->m_serving_pending && ctl->m_serving_pending->token == m_serial) ctl->m_serving_pending.reset();
    }

    std::weak_ptr<MicCtl> m_ctl;
    ls::PeerRecord m_peer;
    std::uint64_t m_serial;
    std::shared_ptr<std::atomic<bool>> m_active = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<MicRx> m_rx = std::make_shared<MicRx>();
    std::mutex m_task_mutex;
    std::shared_ptr<audio::AudioTask> m_task;
    bool m_closed = false;
};

class MicTargetHandler final : public ls::ChanHandler {
  public:
    MicTargetHandler(std::weak_ptr<MicCtl> ctl, std::int64_t device,
                     std::shared_ptr<audio::SessionHandle> session)
        : m_ctl(std::move(ctl)), m_device(device), m_session(std::move(session)) {}
    std::uint8_t kind() const override { return k_kind_mic; }
    void on_open(const ls::ChanContext&) override {}
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        if (auto ctl = m_ctl.lock()) mic_target_on_message(*ctl, m_device, body, codec);
        return {};
    }
    // Any close ends the target session that opened the channel, this side's end of the whole link
    // session among them; a session that stopped has left its entry already.
    void on_close(const ls::CloseCause&) override {
        auto ctl = m_ctl.lock();
        if (!ctl) return;
        if (!ctl->deps.later) {
            mic_target_closed(*ctl, m_device, m_session);
            return;
        }
        ctl->deps.later(std::chrono::milliseconds(0), [ctl, device = m_device, session = m_session] {
            mic_target_closed(*ctl, device, session);
        });
    }

  private:
    std::weak_ptr<MicCtl> m_ctl;
    std::int64_t m_device;
    std::shared_ptr<audio::SessionHandle> m_session;  // the target session this channel belongs to
};

cr::Cap mic_refusal_cap(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt};
}

class MicChannelService final : public ls::ChannelService {
  public:
    std::uint8_t kind() const override { return k_kind_mic; }
    std::expected<std::unique_ptr<ls::ChanHandler>, cr::Cap> accept(const ls::PeerRecord& peer,
                                                                    std::string_view) override {
        auto ctl = mic_ctl_get();
        if (!ctl) return std::unexpected(mic_refusal_cap("not_in_build"));
        std::optional<std::string> served_other;
        const std::uint64_t serial = g_serving_serial.fetch_add(1);
        {
            // The check and the reservation in one lock: two peers asking at once cannot both be served.
            std::lock_guard lock(ctl->m_serving_mutex);
            if (ctl->m_serving && ctl->m_serving->device_id != peer.device_id)
                served_other = ctl->m_serving->name;
            else if (ctl->m_serving_pending && ctl->m_serving_pending->device_id != peer.device_id)
                served_other = ctl->m_serving_pending->name;
            else
                ctl->m_serving_pending = MicCtl::ServingReserved{peer.device_id, serial, peer.name};
        }
        std::weak_ptr<MicCtl> weak = ctl;
        if (served_other) {
            audio::Refusal r{k_kind_mic, k_mic_record_state,
                             mic_refusal_cap("mic_already_shared", {{"device", *served_other}}), ctl->deps.later};
            return audio::refusal_handler(std::move(r));
        }
        return std::make_unique<MicServingHandler>(weak, peer, serial);
    }
};

}  // namespace

std::shared_ptr<ls::ChannelService> mic_channel_service() { return std::make_shared<MicChannelService>(); }

std::unique_ptr<ls::ChanHandler> mic_target_handler(std::weak_ptr<MicCtl> ctl, std::int64_t device,
                                                    std::shared_ptr<audio::SessionHandle> session) {
    return std::make_unique<MicTargetHandler>(std::move(ctl), device, std::move(session));
}

void mic_target_on_message(MicCtl& ctl, std::int64_t device, std::span<const std::uint8_t> body,
                           std::uint8_t codec) {
    bool changed = false;  // the page hears of a message's notices once
    for (const auto& r : mic_records(body, codec)) {
        if (r.kind != k_mic_record_state) continue;
        auto rec = audio::state_rec_read(std::string_view(reinterpret_cast<const char*>(r.payload.data()),
                                                          r.payload.size()));
        if (!rec) continue;
        if (rec->state == "live") {
            const bool live = mic_peer_is_live(ctl, device);
            std::optional<std::string> via;
            for (const auto& [k, v] : rec->detail)
                if (k == "via") via = v;
            {
                std::lock_guard lock(ctl.m_targets_mutex);
                auto it = ctl.m_targets.find(device);
                if (it == ctl.m_targets.end()) continue;
                it->second.state = live ? ShareState::Live : ShareState::Gated;
                it->second.via = std::move(via);
                it->second.cap.reset();
            }
            changed = true;
        } else if (rec->state == "failed") {
            auto cap = rec->cap ? *rec->cap : mic_refusal_cap("mic_failed");
            mic_target_fail(ctl, device, std::move(cap), k_mic_peer_failed_retry);
            return;  // the target has failed: nothing after it counts
        }
    }
    if (changed) mic_status_emit_for_peer(ctl);
}

}  // namespace velorn::app::link::mic
