// The listening session and the sharing side's capture task.

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/audio/share_tasks.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/rx_decode.hpp"
#include "app/src/link/audio/share_stream.hpp"
#include "app/src/link/media/audio/loopback_capture.hpp"
#include "app/src/link/media/audio/mixer.hpp"
#include "app/src/link/media/audio/opus.hpp"
#include "app/src/link/media/audio/player.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread_priority.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

namespace velorn::app::link::audio {

namespace {

inline constexpr log::Target k_log_tasks{"app::link::audio"};
namespace ma = media::audio;

constexpr std::uint8_t k_kind_audio_channel = static_cast<std::uint8_t>(ls::ChanKind::Audio);
constexpr std::uint8_t k_codec_records = 1;
constexpr auto k_capture_poll = std::chrono::milliseconds(100);

void tasks_send_record(ls::ChannelSink& sink, std::uint8_t channel, std::uint8_t kind,
                       std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write({kind, std::move(payload)}, body);
    (void)sink.send(channel, k_codec_records, body);
}

void tasks_send_state(ls::ChannelSink& sink, std::uint8_t channel, const StateRec& rec) {
    const auto text = state_rec_write(rec);
    tasks_send_record(sink, channel, k_record_state, {text.begin(), text.end()});
}

// The receiving end of one listening channel: decodes the peer's packets into the player's source.
struct RxState {
    std::mutex mutex;
    std::shared_ptr<ma::FrameQueue> queue;
    bool opening = false;
    bool closed = false;  // the channel ended: no source opens for it any more
    std::optional<ma::AudioDecoder> decoder;
    ma::RxGapState gaps;
    RxDecodeBudget budget;
};

class ListenHandler final : public ls::ChanHandler {
  public:
    ListenHandler(std::weak_ptr<AudioCtl> ctl, std::shared_ptr<SoundBackend> sound, std::int64_t device,
                  std::shared_ptr<SessionHandle> session, float volume, std::uint32_t target_ms)
        : m_ctl(std::move(ctl)),
          m_sound(std::move(sound)),
          m_device(device),
          m_session(std::move(session)),
          m_volume(volume),
          m_target_ms(target_ms),
          m_rx(std::make_shared<RxState>()) {}
    std::uint8_t kind() const override { return k_kind_audio_channel; }
    void on_open(const ls::ChanContext&) override {}

    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t) override {
        auto ctl = m_ctl.lock();
        if (!ctl) return {};
        auto records = core::link::frame::link_record_read(body);
        if (!records) return {};
        bool notices = false, packets = false;
        for (const auto& r : *records) {
            notices = notices || r.kind == k_record_state;
            packets = packets || r.kind == k_record_packet;
        }
        if (packets) play(*ctl, *records);
        if (notices) audio_listen_on_message(*ctl, m_device, body);
        return {};
    }

    void on_close(const ls::CloseCause& cause) override {
        {
            std::lock_guard lock(m_rx->mutex);
            m_rx->closed = true;
            if (m_rx->queue) m_rx->queue->close();
        }
        if (auto ctl = m_ctl.lock()) audio_listen_on_close(*ctl, m_device, m_session, cause);
    }

  private:
    void play(AudioCtl& ctl, const std::vector<core::link::frame::LinkRecord>& records) {
        bool late = false;
        {
            std::lock_guard lock(m_rx->mutex);
            if (m_rx->closed) return;
            if (!m_rx->queue) {
                if (!m_rx->opening && ctl.deps.later) open_source(ctl);
                return;
            }
            // The blocks of one message go to the player as one frame: one hand-over, one wake-up.
            ma::AudioFrame frame;
            frame.channels = static_cast<std::uint8_t>(m_rx->decoder->channels());
            bool any = false;
            late = audio_rx_decode_records(*m_rx->decoder, m_rx->gaps, m_rx->budget, ctl.deps.now(), records,
                                           k_record_packet,
                                           [&](std::vector<float>&& samples, std::uint64_t ts_us) {
                                               if (!any) {
                                                   frame.samples = std::move(samples);
                                                   frame.ts_us = ts_us;
                                                   any = true;
                                               } else {
                                                   frame.samples.insert(frame.samples.end(), samples.begin(),
                                                                        samples.end());
                                               }
                                           });
            if (any) (void)m_rx->queue->try_send(std::move(frame));  // full: dropped
        }
        // A packet dropped as late raises the source's playout target.
        if (late)
            if (auto player = m_sound->existing_player())
                ma::audio_mixer_note_late(*player->mixer, static_cast<std::uint64_t>(m_device));
    }

    // The player's source opens off the link's thread (it may wait for the output to start).
    void open_source(AudioCtl& ctl) {
        m_rx->opening = true;
        const bool audible = audio_is_audible(ctl, m_device);
        ctl.deps.later(std::chrono::milliseconds(0), [rx = m_rx, sound = m_sound, device = m_device,
                                                      volume = m_volume, audible, target = m_target_ms,
                                                      weak = m_ctl] {
            // This device cannot play the peer's sound: the session fails on this side.
            auto failed = [&](const Error& e) {
                k_log_tasks.warn("link audio: {} çalınamıyor: {}", device, e.text());
                cr::Cap cap = cr::CapUnsupported{
                    {e.code.empty() ? "audio_no_output_device" : e.code, {{"detail", e.detail}}}, std::nullopt};
                if (auto c = weak.lock())
                    audio_listen_failed(*c, device, false, cr::CapKey::AudioPlay, std::move(cap),
                                        std::chrono::seconds(60));
            };
            {
                std::lock_guard lock(rx->mutex);
                if (rx->closed) return;  // the channel went before its source opened
            }
            auto player = sound->player();
            if (!player) return failed(Error{"audio_no_output_device", "no sound server", {}, 0});
            auto decoder = ma::opus_decoder_new(ma::AudioKind::System);
            if (!decoder) return failed(decoder.error());
            auto queue = ma::audio_play_open_source(*player, static_cast<std::uint64_t>(device),
                                                    target, volume, audible);
            if (!queue) return failed(queue.error());
            {
                std::lock_guard lock(rx->mutex);
                if (!rx->closed) {
                    rx->decoder.emplace(std::move(*decoder));
                    rx->queue = std::move(*queue);
                    return;
                }
            }
            // The channel closed while the source opened: its stop found nothing to stop.
            ma::audio_play_stop_source_of(*player, static_cast<std::uint64_t>(device), *queue);
        });
    }

    std::weak_ptr<AudioCtl> m_ctl;
    std::shared_ptr<SoundBackend> m_sound;
    std::int64_t m_device;
    std::shared_ptr<SessionHandle> m_session;  // the listen this channel belongs to
    float m_volume;
    std::uint32_t m_target_ms;
    std::shared_ptr<RxState> m_rx;
};

boost::asio::awaitable<void> listen_task(std::weak_ptr<AudioCtl> weak, std::shared_ptr<SoundBackend> sound,
                                         std::shared_ptr<ls::LinkHandle> link, std::int64_t device,
                                         float volume, std::shared_ptr<SessionHandle> session) {
    OpenParams params;
    {
        auto ctl = weak.lock();
        if (!ctl || session->stopped()) co_return;
        params.mode = audio_settings_get(*ctl).mode;
        params.gate = audio_is_audible(*ctl, device);
        params.view = audio_is_viewed(*ctl, device);
    }
    auto handler =
        std::make_unique<ListenHandler>(weak, sound, device, session, volume, audio_jitter_target_ms(link->path()));
    auto opened =
        co_await link->open_channel(k_kind_audio_channel, open_params_write(params), std::move(handler));
    auto ctl = weak.lock();
    if (!ctl) co_return;
    if (!opened) {
        if (session->stopped()) co_return;
        auto [cap, delay] = audio_failure_cap(opened.error());
        audio_listen_failed(*ctl, device, false, cr::CapKey::AudioSend, std::move(cap), delay);
        co_return;
    }
    if (session->stopped() ||
        !audio_listen_opened(*ctl, device, session.get(), opened->sink, opened->channel)) {
        link->close_channel(opened->channel, 0);
        co_return;
    }
    // The peer learns at once whether its sound is heard now.
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write(
        {k_record_gate, {static_cast<std::uint8_t>(audio_is_audible(*ctl, device) ? 1 : 0)}}, body);
    if (opened->sink) (void)opened->sink->send(opened->channel, k_codec_records, body);
}

// The capture task: its thread, the stop flag, and the share it serves.
class CaptureTask final : public AudioTask {
  public:
    struct Shared {
        std::atomic<bool> stopped{false};
        std::atomic<std::thread::id> thread{};
    };
    ~CaptureTask() override {
        stop();
        if (!m_thread.joinable()) return;
        // The share can be dropped by the capture thread itself (its own end).
        if (m_shared->thread.load() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    void stop() override { m_shared->stopped.store(true); }
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    NamedThread m_thread;
};

void capture_body(const std::shared_ptr<CaptureTask::Shared>& shared, const std::weak_ptr<AudioCtl>& weak,
                  const std::shared_ptr<SoundBackend>& sound, const ShareStart& start) {
    shared->thread.store(std::this_thread::get_id());
    // Each frame is encoded and sent here: a wait for a processor longer than the listener's playout
    // target is a hole in what it plays.
    (void)prefer_current_thread();
    // The start's own failure goes to the listener as it came (its code and detail).
    auto fail_with = [&](const Error& e) {
        k_log_tasks.warn("link audio: paylaşım başlamadı: {}", e.text());
        cr::Cap cap = cr::CapUnsupported{
            {e.code.empty() ? "audio_capture_failed" : e.code, {{"detail", e.detail}}}, std::nullopt};
        if (start.sink) tasks_send_state(*start.sink, start.channel, StateRec{"failed", std::move(cap), {}});
    };
    auto end_share = [&] {
        if (auto ctl = weak.lock()) audio_share_end(*ctl, start.peer.device_id, start.token);
    };
    std::lock_guard serve(sound->serve_mutex);
    if (shared->stopped.load()) return end_share();
    auto devices = sound->devices();
    auto encoder = ma::opus_encoder_new(ma::AudioKind::System);
    if (!devices || !encoder) {
        fail_with(!devices ? Error{"audio_capture_failed", "no sound server", {}, 0} : encoder.error());
        return end_share();
    }
    ma::SystemAudioCapturer capturer(devices, ma::CaptureMuteSetup{sound->routing(), sound->folder});
    auto frames = std::make_shared<ma::FrameQueue>(32);
    auto handle = ma::loopback_capture_start(capturer, frames);
    if (!handle) {
        fail_with(handle.error());
        return end_share();
    }
    std::optional<std::string> route;
    if (handle->route() && handle->route()->kind == ma::LocalMutePath::Kind::Redirect)
        route = handle->route()->name;
    if (start.sink) {
        StateRec live{"live", std::nullopt, {}};
        if (route) live.detail.emplace_back("route", *route);
        if (start.view_only) live.detail.emplace_back("viewOnly", "1");
        tasks_send_state(*start.sink, start.channel, live);
    }
    if (auto ctl = weak.lock()) audio_share_update(*ctl, start.token, route, start.gate->load());
    ShareStreamIo io;
    io.frames = frames.get();
    io.gate = start.gate.get();
    io.stopped = &shared->stopped;
    io.encoder = &*encoder;
    std::vector<std::uint8_t> body;
    io.send = [&](std::span<const ma::AudioPacket> packets) {
        if (!start.sink) return;
        audio_packets_message(k_record_packet, packets, body);
        (void)start.sink->send(start.channel, k_codec_records, body);
    };
    io.on_sending = [&](bool sending) {
        if (auto ctl = weak.lock()) audio_share_update(*ctl, start.token, route, sending);
    };
    if (auto failed = audio_share_stream(io)) {
        if (start.sink) tasks_send_state(*start.sink, start.channel, StateRec{"failed", std::move(*failed), {}});
    }
    handle->stop();
    end_share();
}

}  // namespace

std::uint32_t audio_jitter_target_ms(core::link::noise_tcp::PathCode path) {
    using P = core::link::noise_tcp::PathCode;
    return path == P::Host || path == P::Bulk || path == P::LanDirect ? 40 : 60;
}

std::vector<std::uint8_t> audio_packet_record(std::uint64_t ts_us, std::uint32_t dur_us,
                                              std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(12 + data.size());
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ts_us >> (8 * i));
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(dur_us >> (8 * i));
    if (!data.empty()) std::memcpy(out.data() + 12, data.data(), data.size());
    return out;
}

void audio_packets_message(std::uint8_t kind, std::span<const ma::AudioPacket> packets, std::vector<std::uint8_t>& out) {
    out.clear();
    std::size_t size = 0;
    for (const auto& p : packets) size += 5 + 12 + p.data.size();
    out.reserve(size);
    auto put = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const auto& p : packets) {
        out.push_back(kind);
        put(12 + p.data.size(), 4);
        put(p.ts_us, 8);
        put(p.dur_us, 4);
        out.insert(out.end(), p.data.begin(), p.data.end());
    }
}

std::optional<PacketView> audio_packet_read(std::span<const std::uint8_t> payload) {
    if (payload.size() < 12 || payload.size() - 12 > ma::k_max_packet_bytes) return std::nullopt;
    PacketView p;
    for (int i = 0; i < 8; ++i) p.ts_us |= std::uint64_t{payload[static_cast<std::size_t>(i)]} << (8 * i);
    for (int i = 0; i < 4; ++i)
        p.dur_us |= std::uint32_t{payload[static_cast<std::size_t>(8 + i)]} << (8 * i);
    p.data = payload.subspan(12);
    return p;
}

std::shared_ptr<platform::AudioDevices> SoundBackend::devices() {
    std::lock_guard lock(m_mutex);
    if (!m_devices)
        if (auto d = platform::open_sound_server_devices("velorn")) m_devices = std::move(*d);
    return m_devices;
}

std::shared_ptr<platform::AudioRouting> SoundBackend::routing() {
    std::lock_guard lock(m_mutex);
    if (!m_routing)
        if (auto r = platform::open_sound_server_routing("velorn")) m_routing = std::move(*r);
    return m_routing;
}

std::shared_ptr<ma::AudioPlayer> SoundBackend::player() {
    auto d = devices();
    std::lock_guard lock(m_mutex);
    if (!m_player && d) m_player = std::make_shared<ma::AudioPlayer>(d);
    return m_player;
}

std::shared_ptr<ma::AudioPlayer> SoundBackend::existing_player() {
    std::lock_guard lock(m_mutex);
    return m_player;
}

std::unique_ptr<ls::ChanHandler> audio_listen_handler(std::weak_ptr<AudioCtl> ctl,
                                                      std::shared_ptr<SoundBackend> sound,
                                                      std::int64_t device,
                                                      std::shared_ptr<SessionHandle> session, float volume,
                                                      std::uint32_t target_ms) {
    return std::make_unique<ListenHandler>(std::move(ctl), std::move(sound), device, std::move(session), volume,
                                           target_ms);
}

void audio_listen_task_start(std::shared_ptr<SoundBackend> sound, std::shared_ptr<AudioCtl> ctl,
                             std::shared_ptr<ls::LinkHandle> link, std::int64_t device, float volume,
                             std::shared_ptr<SessionHandle> session) {
    core::ctx::core_spawn(
        listen_task(ctl, std::move(sound), std::move(link), device, volume, std::move(session)));
}

std::shared_ptr<AudioTask> audio_capture_task_start(std::shared_ptr<SoundBackend> sound,
                                                    std::shared_ptr<AudioCtl> ctl, ShareStart start) {
    auto task = std::make_shared<CaptureTask>();
    std::weak_ptr<AudioCtl> weak = ctl;
    auto thread = NamedThread::spawn(
        "link-audio-share", [shared = task->m_shared, weak, sound = std::move(sound),
                             start = std::move(start)] { capture_body(shared, weak, sound, start); });
    if (!thread) return nullptr;
    task->m_thread = std::move(*thread);
    return task;
}

}  // namespace velorn::app::link::audio
