// System sound capture thread.

#include "app/src/link/media/audio/loopback_capture.hpp"

#include <chrono>

#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {

inline constexpr log::Target k_log{"app::link::media::audio::capture"};
constexpr auto k_watch = std::chrono::milliseconds(500);
constexpr auto k_start_wait = std::chrono::seconds(5);

std::string capture_default_id(platform::AudioDevices& devices) {
    auto def = devices.default_output();
    return def && *def ? (*def)->id : std::string();
}

struct CaptureStream {
    std::unique_ptr<platform::AudioStream> stream;
    std::shared_ptr<std::atomic<bool>> failed;
};

// One stream on the loopback of the current default output; the error is the thread's text.
Result<CaptureStream> capture_build(platform::AudioDevices& devices, const std::shared_ptr<FrameQueue>& frames) {
    auto def = devices.default_output();
    if (!def) return std::unexpected(Error::message(def.error().text()));
    if (!*def) return std::unexpected(Error::message("no_output"));
    auto cfg = devices.default_config(**def);
    if (!cfg) return std::unexpected(Error::message(cfg.error().text()));
    if (cfg->format != platform::SampleFormat::F32)
        return std::unexpected(Error::message("format " + std::string(platform::sample_format_name(cfg->format))));
    auto chain = std::make_shared<CaptureChain>(cfg->channels, cfg->rate, 2, frames);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto stream = devices.build_input(
        **def, *cfg, [chain](std::span<const float> b) { capture_on_data(*chain, b); },
        [failed](const std::string& e) {
            k_log.warn("link audio loopback: {}", e);
            failed->store(true);
        });
    if (!stream) return std::unexpected(Error::message(stream.error().text()));
    if (auto rc = (*stream)->start(); !rc) return std::unexpected(Error::message(rc.error().text()));
    return CaptureStream{std::move(*stream), std::move(failed)};
}

// True when the capture must end: a stop message, or the caller closed its end.
bool capture_wait(BoundedQueue<bool>& stop, const FrameQueue& frames) {
    if (stop.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(k_watch)) || stop.closed()) return true;
    return frames.closed();
}

void capture_thread(platform::AudioDevices& devices, const DefaultChangedHook& on_change,
                    std::shared_ptr<FrameQueue> frames, std::shared_ptr<BoundedQueue<Result<void>>> report,
                    std::shared_ptr<BoundedQueue<bool>> stop) {
    std::string current = capture_default_id(devices);
    bool first = true;
    for (;;) {
        if (stop->closed()) return;
        auto built = capture_build(devices, frames);
        if (first) {
            first = false;
            (void)report->try_send(built ? Result<void>{} : std::unexpected(built.error()));
            if (!built) return;
        }
        if (!built) {
            if (capture_wait(*stop, *frames)) return;
            continue;
        }
        for (;;) {
            if (capture_wait(*stop, *frames)) return;
            auto def = devices.default_output();
            const std::string now = def && *def ? (*def)->id : std::string();
            if (now != current) {
                if (!now.empty() && on_change) {
                    k_log.info("link audio: varsayılan çıkış değişti → yeni uç nokta da susturuluyor");
                    if (auto rc = on_change(**def); !rc)
                        k_log.warn("link audio: yeni uç nokta susturulamadı: {}", rc.error().text());
                }
                current = now;
                break;
            }
            if (built->failed->load()) break;
        }
    }
}

void capture_finish(std::optional<SystemAudioCapturer::Running> run) {
    if (!run) return;
    (void)run->stop->try_send(true);
    run->stop->close();
    if (run->thread.joinable()) run->thread.join();
}

}  // namespace

SystemAudioCapturer::SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, DefaultChangedHook on_change)
    : m_devices(std::move(devices)), m_on_change(std::move(on_change)) {}

SystemAudioCapturer::~SystemAudioCapturer() { loopback_capture_stop(*this); }

void CaptureHandle::stop() {
    std::optional<SystemAudioCapturer::Running> run;
    {
        std::lock_guard lock(m_slot->mutex);
        run = std::move(m_slot->capture);
        m_slot->capture.reset();
    }
    capture_finish(std::move(run));
}

void loopback_capture_stop(SystemAudioCapturer& c) { CaptureHandle(c.m_slot).stop(); }

Result<CaptureHandle> loopback_capture_start(SystemAudioCapturer& c, std::shared_ptr<FrameQueue> frames) {
    loopback_capture_stop(c);
    auto report = std::make_shared<BoundedQueue<Result<void>>>(1);
    auto stop = std::make_shared<BoundedQueue<bool>>(1);
    auto thread = NamedThread::spawn("link-audio-cap", [devices = c.m_devices, on_change = c.m_on_change,
                                                        frames = std::move(frames), report, stop] {
        capture_thread(*devices, on_change, frames, report, stop);
    });
    if (!thread) return std::unexpected(Error{k_audio_capture_failed, thread.error().text(), {}, 0});
    auto r = report->recv_for(k_start_wait);
    if (!r) {
        // The thread checks the stop queue before every new stream and ends by itself.
        stop->close();
        thread->detach();
        return std::unexpected(Error{k_audio_capture_failed, "timeout", {}, 0});
    }
    if (!*r) {
        thread->join();  // it ends right after a failed first build
        return std::unexpected(Error{k_audio_capture_failed, r->error().text(), {}, 0});
    }
    std::lock_guard lock(c.m_slot->mutex);
    c.m_slot->capture = SystemAudioCapturer::Running{stop, std::move(*thread)};
    return CaptureHandle(c.m_slot);
}

}  // namespace velorn::app::link::media::audio
