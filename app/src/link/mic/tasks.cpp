// The capture cycles with their fan-out, and the serving task.

#include "app/src/link/mic/tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/mic/capture.hpp"
#include "app/src/link/mic/channel.hpp"
#include "app/src/link/mic/pacer.hpp"
#include "app/src/link/mic/stream.hpp"
#include "app/src/link/mic/vmic.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread_priority.hpp"
#include "core/src/link/frame/link_record.hpp"

namespace velorn::app::link::mic {

namespace {

inline constexpr log::Target k_log_mic{"app::link::media::mic"};
namespace ma = media::audio;

constexpr auto k_fanout_poll = std::chrono::milliseconds(100);
constexpr auto k_pace_slice = std::chrono::milliseconds(50);
constexpr auto k_output_check = std::chrono::milliseconds(500);
constexpr int k_output_restarts = 5;

cr::Cap mic_unsupported(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt};
}

// The running capture: the stream's thread and the fan-out thread ("link-mic-send"). Stopping it ends
// both; the fan-out thread may drop the run itself when the capture ended.
class MicCaptureRun final : public audio::AudioTask {
  public:
    ~MicCaptureRun() override { stop(); }
    void stop() override {
        m_stopped.store(true);
        std::unique_ptr<MicCapture> capture;
        NamedThread fanout;
        {
            std::lock_guard lock(m_mutex);
            capture = std::move(m_capture);
            fanout = std::move(m_fanout);
        }
        capture.reset();
        if (!fanout.joinable()) return;
        if (m_fanout_id.load() == std::this_thread::get_id())
            fanout.detach();
        else
            fanout.join();
    }
    std::atomic<bool> m_stopped{false};
    std::atomic<std::thread::id> m_fanout_id{};
    std::mutex m_mutex;
    std::unique_ptr<MicCapture> m_capture;
    NamedThread m_fanout;
};

void mic_set_capture_error(MicCtl& ctl, cr::Cap cap) {
    std::lock_guard lock(ctl.m_capture_error_mutex);
    ctl.m_capture_error = std::move(cap);
}

// The capture ended by itself: recorded against this device, the run dropped.
void mic_capture_ended(MicCtl& ctl, const MicCaptureRun* run, cr::Cap cap) {
    if (ctl.deps.note_local_failure) ctl.deps.note_local_failure(cr::CapKey::MicSend, cap);
    mic_set_capture_error(ctl, std::move(cap));
    std::shared_ptr<audio::AudioTask> taken;
    {
        std::lock_guard lock(ctl.m_capture_run_mutex);
        if (ctl.m_capture_run.get() == run) taken = std::move(ctl.m_capture_run);
    }
    if (taken) taken->stop();
    mic_status_emit(ctl);
}

// Until `due`, looking at the run's stop between short waits; false once stopped.
bool mic_pace_wait(const MicCaptureRun& run, FramePacer::Clock::time_point due) {
    for (;;) {
        if (run.m_stopped.load()) return false;
        const auto now = FramePacer::Clock::now();
        if (now >= due) return true;
        std::this_thread::sleep_for(std::min<FramePacer::Clock::duration>(due - now, k_pace_slice));
    }
}

void mic_fanout_body(const std::weak_ptr<MicCtl>& weak, MicCaptureRun* run,
                     const std::shared_ptr<ma::FrameQueue>& frames) {
    run->m_fanout_id.store(std::this_thread::get_id());
    // Every frame of the microphone is encoded and sent here, as the listener's playout needs it.
    (void)prefer_current_thread();
    auto encoder = ma::opus_encoder_new(ma::AudioKind::Voice);
    if (!encoder) {
        if (auto ctl = weak.lock())
            mic_capture_ended(*ctl, run,
                              mic_unsupported("audio_codec_failed", {{"detail", encoder.error().text()}}));
        return;
    }
    FramePacer pacer;
    while (!run->m_stopped.load()) {
        auto frame = frames->recv_for(k_fanout_poll);
        if (frame && !mic_pace_wait(*run, pacer.due(frame->ts_us, FramePacer::Clock::now()))) return;
        auto ctl = weak.lock();
        if (!ctl) return;
        if (frame) {
            (void)mic_fanout_frame(*ctl, *encoder, *frame);
            continue;
        }
        if (frames->closed() && !run->m_stopped.load()) {
            mic_capture_ended(*ctl, run, mic_unsupported("mic_failed", {{"detail", "capture_ended"}}));
            return;
        }
    }
}

bool mic_capture_wanted(MicCtl& ctl) {
    std::lock_guard lock(ctl.m_targets_mutex);
    for (const auto& [id, e] : ctl.m_targets)
        if (e.state != ShareState::Failed) return true;
    return false;
}

void mic_capture_cycle(MicCtl& ctl) {
    const bool wanted = mic_capture_wanted(ctl);
    bool running = false;
    {
        std::lock_guard lock(ctl.m_capture_run_mutex);
        running = ctl.m_capture_run != nullptr;
    }
    if (wanted && !running) {
        {
            std::lock_guard lock(ctl.m_capture_error_mutex);
            if (ctl.m_capture_error) return;  // not again until the error is cleared
        }
        if (!ctl.deps.capture_open) return;
        auto frames = std::make_shared<ma::FrameQueue>(32);
        auto capture = ctl.deps.capture_open(frames);
        if (!capture) {
            if (ctl.deps.note_local_failure)
                ctl.deps.note_local_failure(cr::CapKey::MicSend, capture.error());
            mic_set_capture_error(ctl, capture.error());
            mic_status_emit(ctl);
            return;
        }
        auto run = std::make_shared<MicCaptureRun>();
        run->m_capture = std::move(*capture);
        std::weak_ptr<MicCtl> weak = ctl.shared_from_this();
        auto thread = NamedThread::spawn(
            "link-mic-send", [weak, raw = run.get(), frames] { mic_fanout_body(weak, raw, frames); });
        if (!thread) {
            k_log_mic.warn("link mic: yakalama açılamadı: {}", thread.error().text());
            return;
        }
        std::shared_ptr<audio::AudioTask> older;
        {
            std::lock_guard lock(run->m_mutex);
            run->m_fanout = std::move(*thread);
        }
        {
            std::lock_guard lock(ctl.m_capture_run_mutex);
            older = std::exchange(ctl.m_capture_run, run);
        }
        if (older) older->stop();
    } else if (!wanted && running) {
        std::shared_ptr<audio::AudioTask> run;
        {
            std::lock_guard lock(ctl.m_capture_run_mutex);
            run = std::move(ctl.m_capture_run);
        }
        if (run) run->stop();
    }
}

void mic_send_state(const MicServeStart& s, const audio::StateRec& rec) {
    if (!s.sink) return;
    const auto text = audio::state_rec_write(rec);
    std::vector<std::uint8_t> body;
    core::link::frame::link_record_write({k_mic_record_state, {text.begin(), text.end()}}, body);
    (void)s.sink->send(s.channel, 1, body);
}

// The serving task's end signal, shared with its thread.
struct ServingSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    // True once stopped; false when `limit` passed first.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return stopped; });
    }
};

// Never joins: the thread undoes the virtual microphone and ends the record on its own, and the link's
// threads that drop the task must not wait for that.
class ServingTask final : public audio::AudioTask {
  public:
    ~ServingTask() override {
        stop();
        if (m_thread.joinable()) m_thread.detach();
    }
    void stop() override { m_signal->stop(); }
    std::shared_ptr<ServingSignal> m_signal = std::make_shared<ServingSignal>();
    NamedThread m_thread;
};

void mic_serving_body(const std::shared_ptr<MicCtl>& ctl, ServingSignal& task, const MicServeStart& s) {
    const std::int64_t device = s.peer.device_id;
    std::lock_guard turn(ctl->m_serving_turn);
    if (task.is_stopped()) return mic_serving_end(*ctl, device, s.token);
    auto report = [&](cr::Cap cap) {
        mic_send_state(s, audio::StateRec{"failed", cap, {}});
        if (ctl->deps.note_local_failure) ctl->deps.note_local_failure(cr::CapKey::MicVirtual, cap);
        mic_serving_end(*ctl, device, s.token);
    };
    auto output = ctl->deps.vmic_new ? ctl->deps.vmic_new() : nullptr;
    if (!output) return report(vmic_refusal("no sound server"));
    const std::string label = "Velorn — " + s.peer.name + " mikrofonu";
    auto feed = output->start(label);
    if (!feed) return report(feed.error());
    std::shared_ptr<audio::AudioTask> older;
    {
        std::lock_guard lock(ctl->m_serving_output_mutex);
        older = std::exchange(ctl->m_serving_output, output);
    }
    if (older) older->stop();
    if (s.rx) mic_rx_attach(*s.rx, *feed);
    mic_send_state(s, audio::StateRec{"live", std::nullopt, {{"via", k_vmic_via}}});
    {
        std::lock_guard lock(ctl->m_serving_mutex);
        if (ctl->m_serving && ctl->m_serving->token == s.token) {
            ctl->m_serving->via = k_vmic_via;
            ctl->m_serving->live = true;
        }
    }
    mic_status_emit(*ctl);
    while (!task.wait_for(k_output_check)) {
        if (!(*feed)->failed.load()) continue;
        // The sound server lost the output (restarted, or the device was removed): set it up again.
        k_log_mic.warn("link mic: sanal mikrofon yeniden kuruluyor");
        if (s.rx) mic_rx_attach(*s.rx, nullptr);
        output->stop();
        for (int attempt = 0; attempt < k_output_restarts; ++attempt) {
            feed = output->start(label);
            if (feed || task.wait_for(std::chrono::seconds(1))) break;
        }
        if (!feed) {
            {
                std::lock_guard lock(ctl->m_serving_output_mutex);
                if (ctl->m_serving_output == output) ctl->m_serving_output.reset();
            }
            return report(feed.error());
        }
        if (s.rx) mic_rx_attach(*s.rx, *feed);
    }
    if (s.rx) mic_rx_attach(*s.rx, nullptr);
    std::shared_ptr<audio::AudioTask> mine;
    {
        std::lock_guard lock(ctl->m_serving_output_mutex);
        if (ctl->m_serving_output == output) mine = std::move(ctl->m_serving_output);
    }
    if (mine) mine->stop();
    mic_serving_end(*ctl, device, s.token);
}

}  // namespace

void mic_capture_task(MicCtl& ctl) {
    do {
        mic_capture_cycle(ctl);
    } while (ctl.capture_flags.cycle_again());
}

std::shared_ptr<audio::AudioTask> mic_serving_task_start(std::shared_ptr<MicCtl> ctl, MicServeStart start) {
    auto task = std::make_shared<ServingTask>();
    const std::int64_t device = start.peer.device_id;
    const std::uint64_t token = start.token;
    auto thread = NamedThread::spawn(
        "link-mic-serve",
        [ctl, signal = task->m_signal, start = std::move(start)] { mic_serving_body(ctl, *signal, start); });
    if (!thread) {
        mic_serving_end(*ctl, device, token);
        return nullptr;
    }
    task->m_thread = std::move(*thread);
    return task;
}

}  // namespace velorn::app::link::mic
