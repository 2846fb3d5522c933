#include "app/src/link/media/screen/actor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "app/src/link/media/rate/screen_rate.hpp"
#include "app/src/link/media/screen/capture_worker.hpp"
#include "app/src/link/media/screen/codec_switch.hpp"
#include "app/src/link/media/screen/probe_cache.hpp"
#include "app/src/link/media/screen/probes.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "platform/include/free_memory.hpp"
#include "platform/thread_stack/signal_stack.hpp"

namespace velorn::app::link::media::screen {
namespace {

inline constexpr log::Target k_log{"app::link::media::screen"};
namespace ps = platform::screen;
namespace mt = core::link::media_tx;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

cr::Cap actor_unsupported(std::string code) { return cr::Cap(cr::CapUnsupported{{std::move(code), {}}, std::nullopt}); }

std::string cap_code(const cr::Cap& cap) {
    if (const auto* u = std::get_if<cr::CapUnsupported>(&cap)) return u->reason.code;
    if (const auto* n = std::get_if<cr::CapNeedsPermission>(&cap)) return n->reason.code;
    return {};
}

std::string cap_params(const cr::Cap& cap) {
    const cr::StringMap* params = nullptr;
    if (const auto* u = std::get_if<cr::CapUnsupported>(&cap)) params = &u->reason.params;
    if (const auto* n = std::get_if<cr::CapNeedsPermission>(&cap)) params = &n->reason.params;
    std::string out;
    if (params)
        for (const auto& [k, v] : *params) out += fmt::format("{}{}={}", out.empty() ? "" : " ", k, v);
    return out;
}

struct MsgOpen {
    ScreenOpen request;
};
struct MsgEnded {
    std::string id;
    cr::Cap cap;
};
struct MsgStarted {
    std::string id;
    std::uint64_t generation = 0;
    std::unique_ptr<CaptureWorker> worker;
    std::shared_ptr<mt::VideoTrackInput> track;
    std::optional<cr::Cap> failed;
    std::uint32_t first_kbps = 0;
    std::uint32_t monitors = 1;
    std::uint64_t starter = 0;
    std::uint32_t fps = 60;
};
struct MsgClose {};
using Msg = std::variant<MsgOpen, MsgEnded, MsgStarted, MsgClose>;

struct RunningCapture final : rate::RateCapture {
    ps::CaptureMonitor monitor;
    std::string key;
    std::unique_ptr<CaptureWorker> worker;
    std::shared_ptr<mt::VideoTrackInput> track;
    rate::RateState state;
    std::uint32_t fps = 60;
    CodecSwitch codec;

    rate::RateState& rate() override { return state; }
    const mt::VideoTrackInput* feedback() const override { return track.get(); }
    void set_bitrate(std::uint32_t kbps) override { worker->set_bitrate(kbps); }
    void request_key_frame() override { worker->request_key_frame(); }
};

}  // namespace

struct ScreenActor::Core : std::enable_shared_from_this<ScreenActor::Core> {
    explicit Core(ScreenActorDeps d) : deps(std::move(d)) {}

    ScreenActorDeps deps;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Msg> queue;  // mutex
    bool close_posted = false;  // mutex
    NamedThread thread;

    // Actor thread only.
    std::vector<ps::CaptureMonitor> monitors;
    struct Previous {
        std::uint16_t width, height;
        std::uint8_t fps;
    };
    std::optional<Previous> previous;
    bool viewer_takes_vp8 = false;  // the last served request named VP8
    std::vector<std::string> active;
    std::optional<std::uint64_t> cursor_turn;  // the turn of the pointer list this channel set last
    std::vector<std::unique_ptr<RunningCapture>> captures;
    std::map<std::string, Clock::time_point> retry_blocks;
    std::map<std::string, std::uint64_t> starting;  // id -> generation of its start
    // id -> its starts not answered yet, of any request. A peer changing the size in a loop gets no
    // more than k_max_opening_starts per monitor at once; a start held back by that waits for an
    // answer and then starts for the newest request.
    std::map<std::string, unsigned> opening;
    // Monitors of the newest request whose start waits: for one of the starts still opening to answer,
    // or for the 3 s after a failure to end.
    std::set<std::string> held_back;
    std::uint32_t request_fps = 60;  // of the newest request
    // id -> the track its newest start added: a start of an older request that answers late removes
    // its own track only, never the one a newer start put under the same key.
    std::map<std::string, std::string> newest_track;
    std::uint64_t generation = 0;
    // Threads opening captures, by number; each is joined once its answer was handled (it ends with
    // posting it), so repeated requests leave no ended threads behind.
    std::map<std::uint64_t, std::thread> starters;
    std::uint64_t next_starter = 0;
    bool closed = false;

    // A request replaces one still waiting: each request says all the viewer wants, so one that came
    // faster than the actor takes them needs no answer, and a flood of them holds nothing.
    void post(Msg msg) {
        {
            std::lock_guard lock(mutex);
            if (std::holds_alternative<MsgOpen>(msg)) {
                std::erase_if(queue, [](const Msg& m) { return std::holds_alternative<MsgOpen>(m); });
            }
            queue.push_back(std::move(msg));
        }
        cv.notify_one();
    }

    std::optional<Msg> next(Clock::time_point until) {
        std::unique_lock lock(mutex);
        cv.wait_until(lock, until, [&] { return !queue.empty(); });
        if (queue.empty()) return std::nullopt;
        Msg m = std::move(queue.front());
        queue.pop_front();
        return m;
    }

    void send(core::link::frame::LinkRecord record) { deps.send({std::move(record)}); }

    std::vector<rate::RateCapture*> rate_list() {
        std::vector<rate::RateCapture*> out;
        for (auto& c : captures) out.push_back(c.get());
        return out;
    }

    void refresh_monitors() {
        auto list = capture_monitors(*deps.system);
        if (list == monitors) return;
        monitors = std::move(list);
        send(screen_monitors_record(monitors));
    }

    void report(const std::optional<std::string>& id, const cr::Cap& cap) {
        k_log.warn("link screen: başarısız{}: {} {}", id ? fmt::format(" [{}]", *id) : "", cap_code(cap), cap_params(cap));
        if (id) {
            const auto* u = std::get_if<cr::CapUnsupported>(&cap);
            if (u && u->reason.params.empty() && u->reason.code != "transport_too_weak" &&
                u->reason.code != "too_many_monitors") {
                retry_blocks[*id] = Clock::now();
            }
            send(screen_state_record(*id, k_state_not_served));
        }
        send(cap_report_record("screen_send", cap));
        // The capability table and, when that changed, "link:fail" for the viewer's device.
        cr::caps_note_feature_failure(cr::FeatureFailure{deps.peer_device_id, cap, false, cr::CapKey::ScreenSend});
        // A refusal of what this viewer asked for (its codecs, its count of monitors) says nothing of
        // this device's screen sending, which every linked device is shown.
        const auto code = cap_code(cap);
        const bool request_only = code == "no_common_codec" || code == "too_many_monitors";
        if (!std::holds_alternative<cr::CapNeedsPermission>(cap) && code != "transport_too_weak" && !request_only) {
            screen_probe_cache_store(cap);
        }
    }

    void stop_capture(RunningCapture& c) {
        c.worker->stop();
        // Only its own track: another screen channel's capture of the monitor may have replaced it.
        deps.media->remove_track_of(c.key, c.track->track_id());
    }

    void handle_open(const ScreenOpen& req) {
        if (req.codecs != 0 && (req.codecs & 1) == 0) return report(std::nullopt, actor_unsupported("no_common_codec"));
        viewer_takes_vp8 = (req.codecs & k_codec_bit_vp8) != 0;
        refresh_monitors();
        std::vector<ps::CaptureMonitor> selection;
        // Each name once, the first k_max_request_monitors of them; the unknown ones answered together.
        std::set<std::string_view> seen;
        std::vector<core::link::frame::LinkRecord> unknown;
        std::size_t unknown_bytes = 0;
        for (const auto& id : req.monitors) {
            if (!seen.insert(id).second) continue;
            if (seen.size() > k_max_request_monitors) break;
            auto found = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == id; });
            if (found == monitors.end()) {
                unknown.push_back(screen_state_record(id, k_state_not_served));
                unknown_bytes += unknown.back().payload.size();
                if (unknown_bytes >= k_unknown_answer_bytes) {
                    deps.send(std::exchange(unknown, {}));
                    unknown_bytes = 0;
                }
            } else if (selection.size() >= k_max_captured_monitors) {
                report(id, actor_unsupported("too_many_monitors"));
            } else {
                selection.push_back(*found);
            }
        }
        if (!unknown.empty()) deps.send(std::move(unknown));
        const std::uint32_t fps = request_fps = req.fps >= 1 && req.fps <= 59 ? req.fps : 60;
        const bool changed = previous && (previous->width != req.width || previous->height != req.height ||
                                          previous->fps != req.fps);
        previous = Previous{req.width, req.height, req.fps};
        if (changed) ++generation;  // captures still opening for the old request are dropped when they answer

        auto selected = [&](const std::string& id) {
            return std::any_of(selection.begin(), selection.end(), [&](const auto& m) { return m.id == id; });
        };
        const bool stop_all = changed || selection.empty();
        std::erase_if(captures, [&](const std::unique_ptr<RunningCapture>& c) {
            if (!stop_all && selected(c->monitor.id)) return false;
            stop_capture(*c);
            return true;
        });
        active.clear();
        for (const auto& m : selection) active.push_back(m.id);
        cursor_turn = deps.cursor->set_monitors(active);
        if (!selection.empty()) {
            if (changed) retry_blocks.clear();
            const auto now = Clock::now();
            const auto n = static_cast<std::uint32_t>(selection.size());
            for (const auto& m : selection) {
                const bool running = std::any_of(captures.begin(), captures.end(),
                                                 [&](const auto& c) { return c->monitor.id == m.id; });
                // A start of an older request still opening is dropped when it answers: this one
                // starts afresh.
                const auto opening = starting.find(m.id);
                if (running || (opening != starting.end() && opening->second == generation)) continue;
                if (retry_blocked(m.id, now)) {
                    k_log.info("link screen: [{}] az önce başarısız oldu; {} sn dolunca yeniden deneniyor", m.id, 3);
                    held_back.insert(m.id);
                    continue;
                }
                if (opening_count(m.id) >= k_max_opening_starts) {
                    held_back.insert(m.id);
                    continue;
                }
                start_capture(m, fps, n);
            }
        }
        rate::rate_reset(rate_list(), deps.path, Clock::now());
    }

    unsigned opening_count(const std::string& id) const {
        auto it = opening.find(id);
        return it == opening.end() ? 0 : it->second;
    }

    bool retry_blocked(const std::string& id, Clock::time_point now) const {
        auto block = retry_blocks.find(id);
        return block != retry_blocks.end() && (block->second > now || now - block->second < 3s);
    }

    // Starts the held-back monitors that nothing holds any more; drops those the newest request does not
    // want started (gone from it, running, or starting for it).
    void start_held_back() {
        const auto now = Clock::now();
        for (auto it = held_back.begin(); it != held_back.end();) {
            const std::string id = *it;
            const auto start = starting.find(id);
            const bool wanted = !closed && std::find(active.begin(), active.end(), id) != active.end() &&
                                std::none_of(captures.begin(), captures.end(), [&](const auto& c) { return c->monitor.id == id; }) &&
                                !(start != starting.end() && start->second == generation);
            if (!wanted) {
                it = held_back.erase(it);
                continue;
            }
            if (opening_count(id) >= k_max_opening_starts || retry_blocked(id, now)) {
                ++it;
                continue;
            }
            it = held_back.erase(it);
            auto monitor = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == id; });
            if (monitor != monitors.end()) start_capture(*monitor, request_fps, static_cast<std::uint32_t>(active.size()));
        }
    }

    void start_capture(const ps::CaptureMonitor& m, std::uint32_t fps, std::uint32_t n) {
        const std::string key = "video:" + m.id;
        auto track = deps.media->add_video_track(key);
        if (!track) return report(m.id, actor_unsupported(track.error().code));
        std::weak_ptr<Core> weak = weak_from_this();
        auto worker = std::make_unique<CaptureWorker>(
            deps.system, m, deps.cursor, [weak](const std::string& id, const cr::Cap& cap) {
                if (auto core = weak.lock()) core->post(MsgEnded{id, cap});
            });
        const std::uint32_t first = rate::first_bitrate(deps.path, n);
        starting[m.id] = generation;
        ++opening[m.id];
        newest_track[m.id] = (*track)->track_id();
        const std::uint64_t number = ++next_starter;
        starters.emplace(number, std::thread(platform::with_signal_stack(
                                     [self = shared_from_this(), id = m.id, gen = generation, fps, first, n, number,
                                      worker = std::move(worker), track = *track]() mutable {
            auto failed = worker->start(id, {fps, first, false}, track);
            self->post(MsgStarted{id, gen, std::move(worker), std::move(track), std::move(failed), first, n,
                                  number, fps});
        })));
    }

    void handle_started(MsgStarted& s) {
        if (auto t = starters.find(s.starter); t != starters.end()) {
            t->second.join();
            starters.erase(t);
        }
        if (auto o = opening.find(s.id); o != opening.end() && --o->second == 0) opening.erase(o);
        settle_start(s);
        start_held_back();
    }

    void settle_start(MsgStarted& s) {
        const std::string key = "video:" + s.id;
        if (auto it = starting.find(s.id); it != starting.end() && it->second == s.generation) starting.erase(it);
        const bool wanted = !closed && s.generation == generation &&
                            std::find(active.begin(), active.end(), s.id) != active.end();
        const bool own_track = [&] {
            auto it = newest_track.find(s.id);
            return it != newest_track.end() && s.track && it->second == s.track->track_id();
        }();
        if (!wanted) {
            s.worker->stop();
            if (own_track) deps.media->remove_track_of(key, s.track->track_id());
            return;
        }
        if (s.failed) {
            if (own_track) deps.media->remove_track_of(key, s.track->track_id());
            report(s.id, *s.failed);
            return;
        }
        auto monitor = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == s.id; });
        retry_blocks.erase(s.id);
        screen_probe_cache_store(std::nullopt);
        k_log.info("link screen: [{}] yakalanıyor → {} ({} kb/sn)", s.id, deps.label, s.first_kbps);
        send(screen_state_record(s.id, k_state_running));
        auto c = std::make_unique<RunningCapture>();
        c->monitor = monitor != monitors.end() ? *monitor : s.worker->monitor();
        c->key = key;
        c->worker = std::move(s.worker);
        c->track = std::move(s.track);
        c->state = rate::rate_state_new(deps.path, s.monitors, s.first_kbps, Clock::now());
        c->fps = s.fps;
        captures.push_back(std::move(c));
        rate::rate_reset(rate_list(), deps.path, Clock::now());
    }

    void handle_ended(const MsgEnded& e) {
        auto it = std::find_if(captures.begin(), captures.end(), [&](const auto& c) { return c->monitor.id == e.id; });
        if (it != captures.end()) {
            stop_capture(**it);
            captures.erase(it);
        }
        report(e.id, e.cap);
        rate::rate_reset(rate_list(), deps.path, Clock::now());
    }

    // Tracks whose software H.264 encoder motion holds below the picture rate go over to VP8.
    void codec_pass(Clock::time_point now) {
        for (auto& c : captures) {
            if (!codec_switch_due(c->codec, c->track->encoder_figures(), viewer_takes_vp8, c->fps, now))
                continue;
            const auto f = c->track->encoder_figures();
            const bool asked = c->track->use_codec(mt::VideoCodec::Vp8);
            k_log.info("link screen: [{}] H.264 {:.0f}/{:.0f} kare/sn ({:.1f} ms/kare) → VP8{}",
                       c->monitor.id, f.encoded_fps, f.input_fps, f.encode_ms, asked ? "" : ": olmadı");
        }
    }

    void shut_down() {
        closed = true;
        for (auto& c : captures) stop_capture(*c);
        captures.clear();
        // Only this channel's list goes: another screen channel of the device may have set its own.
        if (cursor_turn) deps.cursor->monitors_gone(*cursor_turn);
        k_log.info("link screen: yakalama bitti ({})", deps.label);
        // The captures' pictures and encoders were made and freed on threads of their own.
        platform::return_free_memory();
    }

    void run() {
        refresh_monitors();
        auto last_refresh = Clock::now();
        while (!closed) {
            auto msg = next(Clock::now() + 40ms);
            if (msg) {
                if (auto* o = std::get_if<MsgOpen>(&*msg)) handle_open(o->request);
                else if (auto* e = std::get_if<MsgEnded>(&*msg)) handle_ended(*e);
                else if (auto* s = std::get_if<MsgStarted>(&*msg)) handle_started(*s);
                else shut_down();
            }
            if (closed) break;
            if (!held_back.empty()) start_held_back();
            rate::rate_pass(rate_list(), Clock::now());
            codec_pass(Clock::now());
            if (Clock::now() - last_refresh >= 3s) {
                refresh_monitors();
                last_refresh = Clock::now();
            }
        }
        // Captures still opening end with their start; each answers and is stopped here.
        for (auto& [number, t] : starters) t.join();
        starters.clear();
        while (auto msg = next(Clock::now())) {
            if (auto* s = std::get_if<MsgStarted>(&*msg)) handle_started(*s);
        }
    }
};

std::shared_ptr<ScreenActor> ScreenActor::start(ScreenActorDeps deps) {
    auto core = std::make_shared<Core>(std::move(deps));
    auto thread = NamedThread::spawn("link-screen", [core] { core->run(); });
    if (!thread) {
        k_log.warn("link screen: aktör başlatılamadı: {}", thread.error().text());
        return nullptr;
    }
    core->thread = std::move(*thread);
    return std::shared_ptr<ScreenActor>(new ScreenActor(std::move(core)));
}

ScreenActor::~ScreenActor() {
    close();
    // The thread holds what it needs and ends once its captures stopped (a capture still opening may
    // take up to 8 s): the channel's owner is not held meanwhile.
    if (m_core->thread.joinable() && !m_core->thread.is_current()) m_core->thread.detach();
}

void ScreenActor::open(ScreenOpen request) { m_core->post(MsgOpen{std::move(request)}); }

void ScreenActor::close() {
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->close_posted) return;
        m_core->close_posted = true;
    }
    m_core->post(MsgClose{});
}

void ScreenActor::join() {
    if (m_core->thread.joinable() && !m_core->thread.is_current()) m_core->thread.join();
}

}  // namespace velorn::app::link::media::screen
