#include "app/src/link/media/screen/capture_worker.hpp"

#include <algorithm>
#include <future>
#include <vector>

#include "app/src/link/media/screen/frame_pacer.hpp"
#include "app/src/link/media/screen/nv12_convert.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::link::media::screen {

namespace {

inline constexpr log::Target k_log{"app::link::media::screen"};
namespace ps = platform::screen;
namespace mt = core::link::media_tx;

cr::Cap worker_unsupported(std::string code, cr::StringMap params = {}) {
    return cr::Cap(cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt});
}

std::uint32_t capture_fps(std::uint32_t fps) { return fps >= 1 && fps <= 59 ? fps : 60; }

}  // namespace

cr::Cap capture_error_cap(const Error& error) {
    if (error.code == "monitor_gone" || error.code == "display_gone") {
        return worker_unsupported(error.code);
    }
    std::string text = error.text();
    if (text.size() > 160) text.resize(160);
    return worker_unsupported("screen_capture_failed", {{"error", text}});
}

// What the worker and its thread share.
struct CaptureWorker::Run {
    std::atomic<bool> stop{false};
    std::atomic<bool> key_request{true};
    std::promise<std::optional<cr::Cap>> reply;
};

namespace {

struct LoopJob {
    std::string id;
    std::shared_ptr<const ps::ScreenSystem> system;
    std::shared_ptr<CursorState> cursor;
    CaptureStatusFn on_status;
    std::shared_ptr<mt::VideoTrackInput> track;
    std::uint32_t fps = 60;
    std::chrono::milliseconds still_refresh = k_still_refresh;
};

// The capture's thread until stop, a failure or the track's end.
void capture_loop(const LoopJob& job, CaptureWorker::Run& run, std::shared_ptr<ps::MonitorCapture>* published) {
    auto opened = job.system->open(job.id);
    if (!opened) {
        run.reply.set_value(capture_error_cap(opened.error()));
        return;
    }
    std::shared_ptr<ps::MonitorCapture> capture = std::move(*opened);
    *published = capture;
    const ps::CaptureMonitor first = capture->monitor();
    // Tight NV12 takes even sides: an odd last row or column is left out.
    const auto even = [](std::int64_t side) { return static_cast<std::uint32_t>(std::max<std::int64_t>(side, 2)) & ~1u; };
    std::uint32_t w = even(first.w), h = even(first.h);
    k_log.info("link screen: [{}] yakalama {}x{}@{}", job.id, w, h, job.fps);
    run.reply.set_value(std::nullopt);

    FramePacer pacer(job.fps, FramePacer::Clock::now());
    std::uint32_t serial = 0;
    if (auto image = capture->cursor_image()) {
        serial = image->serial;
        job.cursor->shape_update(*image);
    }
    std::optional<ps::PointerPosition> last_pointer;
    auto last_push = FramePacer::Clock::now();
    while (!run.stop.load()) {
        auto events = capture->wait(pacer.wait_for(FramePacer::Clock::now(), std::chrono::milliseconds(50)));
        if (run.stop.load()) return;
        if (!events) return job.on_status(job.id, capture_error_cap(events.error()));
        if (events->cursor_shape) {
            if (auto image = capture->cursor_image()) {
                serial = image->serial;
                job.cursor->shape_update(*image);
            }
        }
        if (auto pointer = capture->pointer()) {
            if (!last_pointer || pointer->x != last_pointer->x || pointer->y != last_pointer->y ||
                pointer->on_screen != last_pointer->on_screen || events->cursor_shape) {
                job.cursor->position_update(capture->monitor(), pointer->x, pointer->y, pointer->on_screen, serial);
                last_pointer = *pointer;
            }
        }
        const auto now = FramePacer::Clock::now();
        if (events->picture || run.key_request.exchange(false) || now - last_push >= job.still_refresh) pacer.changed();
        if (!pacer.due(now)) continue;
        // Grabbed only when it goes out: a burst of changes costs one copy, the last one.
        auto picture = capture->grab();
        if (!picture) return job.on_status(job.id, capture_error_cap(picture.error()));
        if (even(picture->width) != w || even(picture->height) != h) {
            // The monitor's size changed: the track takes pictures of the new size from now on.
            w = even(picture->width);
            h = even(picture->height);
            k_log.info("link screen: [{}] yakalama {}x{} boyutunda sürüyor", job.id, w, h);
        }
        // Converted straight into the track's picture buffer.
        const bool live = job.track->push_filled(w, h, [&](std::span<std::uint8_t> nv12) {
            bgra_to_nv12({picture->data, picture->len}, picture->stride, w, h, nv12, nv12_band_pool());
        });
        pacer.sent(now);
        // A still screen's refresh comes a whole interval after this picture went out, however long the
        // grab and the conversion took.
        last_push = FramePacer::Clock::now();
        if (!live) return;  // the track is gone: the viewer stopped
    }
}

}  // namespace

CaptureWorker::CaptureWorker(std::shared_ptr<const ps::ScreenSystem> system, ps::CaptureMonitor monitor,
                             std::shared_ptr<CursorState> cursor, CaptureStatusFn on_status)
    : m_system(std::move(system)),
      m_monitor(std::move(monitor)),
      m_cursor(std::move(cursor)),
      m_on_status(std::move(on_status)) {}

CaptureWorker::~CaptureWorker() { stop(); }

std::optional<cr::Cap> CaptureWorker::start(const std::string& label, CaptureStart request,
                                            std::shared_ptr<mt::VideoTrackInput> track) {
    if (request.unsupported_codec) return worker_unsupported("codec_unsupported");
    stop();
    if (!track) return worker_unsupported("screen_capture_failed", {{"error", "no video track"}});
    if (request.bitrate_kbps > 0) track->set_max_bitrate(request.bitrate_kbps);
    m_track = track;
    auto run = std::make_shared<Run>();
    auto answer = run->reply.get_future();
    LoopJob job{m_monitor.id, m_system, m_cursor, m_on_status, std::move(track), capture_fps(request.fps),
                request.still_refresh};
    auto capture = std::make_shared<std::shared_ptr<ps::MonitorCapture>>();
    auto thread = NamedThread::spawn("link-cap-" + label, [run, job = std::move(job), capture]() {
        try {
            capture_loop(job, *run, capture.get());
        } catch (const std::exception& e) {
            std::string what = e.what();
            if (what.size() > 200) what.resize(200);
            k_log.error("link screen: [{}] yakalama iş parçacığı panikledi: {}", job.id, what);
            cr::Cap failed = worker_unsupported("screen_capture_failed", {{"error", "panic: " + what}});
            try {
                run->reply.set_value(failed);
            } catch (const std::future_error&) {
                job.on_status(job.id, failed);  // it had started: report as an end
            }
        }
    });
    if (!thread) return worker_unsupported("screen_capture_failed", {{"error", thread.error().text()}});
    m_thread = std::move(*thread);
    if (answer.wait_for(k_capture_start_limit) != std::future_status::ready) {
        run->stop.store(true);
        m_thread.detach();  // it ends at its next stop check; its late reply goes nowhere
        return worker_unsupported("screen_capture_timeout");
    }
    auto failed = answer.get();
    if (failed) {
        run->stop.store(true);
        m_thread.join();
        return failed;
    }
    // The peer's key frame request, as it arrives: a still screen gets its picture pushed again now
    // rather than at the next feedback reading.
    m_track->on_key_frame_request([run = std::weak_ptr<Run>(run), capture = std::weak_ptr(capture)] {
        auto r = run.lock();
        if (!r) return;
        r->key_request.store(true);
        if (auto c = capture.lock(); c && *c) (*c)->wake();
    });
    m_run = std::move(run);
    m_capture = std::move(capture);
    return std::nullopt;
}

void CaptureWorker::request_key_frame() {
    if (!m_run) return;
    m_run->key_request.store(true);
    if (m_capture && *m_capture) (*m_capture)->wake();
}

void CaptureWorker::set_bitrate(std::uint32_t kbps) {
    if (m_run && m_track) m_track->set_max_bitrate(kbps);
}

void CaptureWorker::stop() {
    if (!m_run) return;
    m_run->stop.store(true);
    if (m_track) m_track->on_key_frame_request({});
    if (m_capture && *m_capture) (*m_capture)->wake();
    if (m_thread.joinable()) m_thread.join();
    m_run.reset();
    m_capture.reset();
    m_track.reset();
}

}  // namespace velorn::app::link::media::screen
