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

// True when the capture must end: a stop message, or the caller closed its end. The server's change
// events (a false on the same queue) end the wait early, so a new default is seen at once.
bool capture_wait(BoundedQueue<bool>& stop, const FrameQueue& frames) {
    auto got = stop.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(k_watch));
    if ((got && *got) || stop.closed()) return true;
    return frames.closed();
}

void capture_thread(platform::AudioDevices& devices, const DefaultChangedHook& on_change,
                    std::shared_ptr<FrameQueue> frames, std::shared_ptr<BoundedQueue<Result<void>>> report,
                    std::shared_ptr<BoundedQueue<bool>> stop) {
    std::string current = capture_default_id(devices);
    // Server events wake the watch; without them the 500 ms check alone follows the default.
    auto watch = devices.watch_server([stop] { (void)stop->try_send(false); });
    if (!watch) k_log.warn("link audio: sunucu olayları izlenemiyor: {}", watch.error().text());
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
        // Sound the server dropped before this side read it is a gap the listener hears: told while
        // it grows.
        std::uint64_t told = 0;
        for (;;) {
            if (capture_wait(*stop, *frames)) return;
            if (const std::uint64_t dropped = built->stream->starved(); dropped != told) {
                k_log.warn("link audio loopback: ses sunucusu okunmamış sesi {} kez attı", dropped);
                told = dropped;
            }
            auto def = devices.default_output();
            const std::string now = def && *def ? (*def)->id : std::string();
            if (now != current) {
                current = now;
                if (!now.empty() && on_change) {
                    k_log.info("link audio: varsayılan çıkış değişti → yeni uç nokta da susturuluyor");
                    if (auto rc = on_change(**def); !rc)
                        k_log.warn("link audio: yeni uç nokta susturulamadı: {}", rc.error().text());
                    // The hook may have moved the default again (to this process's silent output).
                    // Read again only after it ran: with no output seen (its device just went away),
                    // the next read must still count as a change, or the hook misses the new default.
                    current = capture_default_id(devices);
                }
                break;
            }
            if (built->failed->load()) break;
        }
    }
}

// Ends the thread, then puts back what the local mute changed; the restore failures.
std::vector<std::string> capture_finish(std::optional<SystemAudioCapturer::Running> run) {
    if (!run) return {};
    (void)run->stop->try_send(true);
    run->stop->close();
    if (run->thread.joinable()) run->thread.join();
    return run->session ? run->session->finish() : std::vector<std::string>{};
}

std::string capture_failures_debug(const std::vector<std::string>& failures) {
    std::string out = "[";
    for (const auto& f : failures) out += (out.size() > 1 ? ", \"" : "\"") + f + "\"";
    return out + "]";
}

}  // namespace

SystemAudioCapturer::SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, DefaultChangedHook on_change)
    : m_devices(std::move(devices)), m_on_change(std::move(on_change)) {}

SystemAudioCapturer::SystemAudioCapturer(std::shared_ptr<platform::AudioDevices> devices, CaptureMuteSetup mute)
    : m_devices(std::move(devices)), m_mute(std::move(mute)) {}

SystemAudioCapturer::~SystemAudioCapturer() { loopback_capture_stop(*this); }

void CaptureHandle::stop() {
    std::optional<SystemAudioCapturer::Running> run;
    {
        std::lock_guard lock(m_slot->mutex);
        run = std::move(m_slot->capture);
        m_slot->capture.reset();
    }
    if (auto failures = capture_finish(std::move(run)); !failures.empty())
        k_log.warn("link audio restore: {}", capture_failures_debug(failures));
}

void loopback_capture_stop(SystemAudioCapturer& c) {
    std::optional<SystemAudioCapturer::Running> run;
    {
        std::lock_guard lock(c.m_slot->mutex);
        run = std::move(c.m_slot->capture);
        c.m_slot->capture.reset();
    }
    (void)capture_finish(std::move(run));
}

Result<CaptureHandle> loopback_capture_start(SystemAudioCapturer& c, std::shared_ptr<FrameQueue> frames) {
    loopback_capture_stop(c);
    DefaultChangedHook on_change = c.m_on_change;
    std::shared_ptr<link::audio::RestoreSession> session;
    std::optional<LocalMutePath> route;
    if (c.m_mute) {
        auto def = c.m_devices->default_output();
        if (!def) return fail(k_audio_capture_failed, def.error().text());
        if (!*def) return fail(k_audio_capture_failed, "no_output");
        auto started = link::audio::RestoreSession::start(c.m_mute->folder, link::audio::k_audio_journal_file, "audio",
                                                          c.m_mute->routing);
        if (!started) return fail(k_audio_capture_failed, "journal: " + started.error().text());
        session = std::move(*started);
        auto mute = std::make_shared<LocalMute>(c.m_devices, c.m_mute->routing, c.m_mute->folder, session);
        auto path = mute->apply((*def)->id);
        if (!path) {
            (void)session->finish();
            return std::unexpected(path.error());
        }
        k_log.info("link audio: yerel susturma yolu {}", path->debug());
        route = std::move(*path);
        on_change = [mute](const platform::AudioDevice& d) { return mute->follow(d); };
    }
    auto abort = [&session] {
        if (session) (void)session->finish();
    };
    auto report = std::make_shared<BoundedQueue<Result<void>>>(1);
    auto stop = std::make_shared<BoundedQueue<bool>>(1);
    auto thread = NamedThread::spawn("link-audio-cap", [devices = c.m_devices, on_change, frames = std::move(frames),
                                                        report, stop] {
        capture_thread(*devices, on_change, frames, report, stop);
    });
    if (!thread) {
        abort();
        return fail(k_audio_capture_failed, thread.error().text());
    }
    auto r = report->recv_for(k_start_wait);
    if (!r) {
        // The thread checks the stop queue before every new stream and ends by itself.
        stop->close();
        thread->detach();
        abort();
        return fail(k_audio_capture_failed, "timeout");
    }
    if (!*r) {
        thread->join();  // it ends right after a failed first build
        abort();
        return fail(k_audio_capture_failed, r->error().text());
    }
    std::lock_guard lock(c.m_slot->mutex);
    c.m_slot->capture = SystemAudioCapturer::Running{stop, std::move(*thread), std::move(session)};
    return CaptureHandle(c.m_slot, std::move(route));
}

}  // namespace velorn::app::link::media::audio
