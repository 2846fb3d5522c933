// The capture worker on a private Xvfb with two RandR monitors: pictures of one monitor reach its
// track as NV12, the last picture of a burst goes out when the pacing gap ends, a key-frame request
// sends a static picture again, and a monitor removed mid-stream ends the capture with its reason.

#include "app/src/link/media/screen/capture_worker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "app/src/link/media/screen/codec_switch.hpp"
#include "app/src/link/media/screen/cursor_records.hpp"
#include "app/src/link/media/screen/cursor_state.hpp"
#include "app/src/link/media/screen/actor.hpp"
#include "app/src/link/media/screen/frame_pacer.hpp"
#include "app/src/link/media/screen/channel.hpp"
#include "app/src/link/media/screen/probe_cache.hpp"
#include "app/src/link/media/screen/records.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/registry.hpp"
#include "platform/fake/fixed_screen_system.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::app::link::media::screen {
namespace capture_worker_test {

using namespace std::chrono_literals;
using test::ChildProcess;
namespace ps = platform::screen;
namespace mt = core::link::media_tx;

TEST(FramePacer, FirstPictureAtOnceThenAGapOfFourFifthsOfTheInterval) {
    const auto t0 = FramePacer::Clock::now();
    FramePacer pacer(30, t0);
    EXPECT_EQ(pacer.interval(), 33'333us);
    EXPECT_TRUE(pacer.due(t0));
    pacer.sent(t0);
    EXPECT_EQ(pacer.wait_for(t0, 50ms), 50ms) << "nothing waiting: the longest wait";
    pacer.changed();
    EXPECT_FALSE(pacer.due(t0 + 20ms));
    // A change inside the gap is held, and the wait ends with the gap so that it goes out.
    EXPECT_EQ(pacer.wait_for(t0 + 20ms, 50ms), 7ms);
    EXPECT_TRUE(pacer.due(t0 + 26'667us));
    EXPECT_EQ(FramePacer(1, t0).interval(), 1s);
    EXPECT_EQ(FramePacer(0, t0).interval(), 1s);
}

// A track that keeps what it was handed.
class RecordingTrack : public mt::VideoTrackInput {
  public:
    bool push(const mt::Nv12Picture& p) override {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_pushed_at.push_back(std::chrono::steady_clock::now());
            m_width = p.width;
            m_luma_at_probe = p.data[std::size_t(20) * p.width + 20];
        }
        m_cv.notify_all();
        return !m_closed;
    }
    mt::SendFeedback feedback(std::uint64_t* version) const override {
        if (version) *version = 0;
        return {};
    }
    std::string track_id() const override { return m_id; }
    void set_max_bitrate(std::uint32_t kbps) override { m_cap = kbps; }
    // With m_held set: the software H.264 encoder makes 20 of 30 pictures a second, 45 ms each.
    mt::EncoderFigures encoder_figures() const override {
        mt::EncoderFigures f;
        if (!m_held) return f;
        f.software = true;
        f.input_fps = 30;
        f.encoded_fps = 20;
        f.encode_ms = 45;
        return f;
    }
    bool use_codec(mt::VideoCodec codec) override {
        {
            std::lock_guard lock(m_mutex);
            m_codecs.push_back(codec);
        }
        m_cv.notify_all();
        return true;
    }
    std::vector<mt::VideoCodec> codecs_asked(std::size_t at_least, std::chrono::seconds within = 30s) {
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, within, [&] { return m_codecs.size() >= at_least; });
        return m_codecs;
    }
    std::atomic<bool> m_held{false};

    // Waits until the pictures handed so far satisfy `ok` (count, luma at (20, 20)).
    bool wait_until(const std::function<bool(int, int)>& ok, std::chrono::seconds within = 30s) {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, within, [&] { return ok(m_count, m_luma_at_probe); });
    }
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    std::vector<std::chrono::steady_clock::time_point> pushed_at() {
        std::lock_guard lock(m_mutex);
        return m_pushed_at;
    }
    std::atomic<bool> m_closed{false};
    std::atomic<std::uint32_t> m_cap{0};

  private:
    inline static std::atomic<int> s_ids{0};
    const std::string m_id = "video:test~" + std::to_string(s_ids++);
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_count = 0;
    std::uint32_t m_width = 0;
    int m_luma_at_probe = -1;
    std::vector<std::chrono::steady_clock::time_point> m_pushed_at;
    std::vector<mt::VideoCodec> m_codecs;
};

// Failures the worker reported.
struct Statuses {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, cr::Cap>> list;
    CaptureStatusFn fn() {
        return [this](const std::string& id, const cr::Cap& cap) {
            {
                std::lock_guard lock(mutex);
                list.emplace_back(id, cap);
            }
            cv.notify_all();
        };
    }
    std::string wait_code(std::chrono::seconds within = 30s) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, within, [&] { return !list.empty(); })) return "";
        const auto* u = std::get_if<cr::CapUnsupported>(&list.front().second);
        return u ? u->reason.code : "?";
    }
};

std::string reason_of(const std::optional<cr::Cap>& cap) {
    if (!cap) return "";
    const auto* u = std::get_if<cr::CapUnsupported>(&*cap);
    return u ? u->reason.code : "?";
}

constexpr int k_green_luma = 172;
constexpr int k_red_luma = 63;
constexpr int k_blue_luma = 32;

class CaptureWorkerX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xrandr"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << "needs " << tool << " (packages xvfb, x11-xserver-utils)";
        ASSERT_TRUE(start_xvfb({}));
        m_system = ps::linux_screen_system(ps::ScreenEnv{"x11", "", m_display});
    }
    // An Xvfb with the two monitors, on a free display number or on the one given; false when the
    // server did not start (the number given is another server's).
    bool start_xvfb(std::vector<std::string> display) {
        std::vector<std::string> argv{"/usr/bin/Xvfb"};
        argv.insert(argv.end(), display.begin(), display.end());
        argv.insert(argv.end(), {"-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x480x24"});
        auto xvfb = ChildProcess::spawn(argv);
        if (!xvfb) return false;
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(30s);
        if (!number) return false;
        m_display = ":" + *number;
        m_x = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_x)) {
            ADD_FAILURE() << "no connection to " << m_display;
            return false;
        }
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data;
        xrandr({"--setmonitor", "left", "640/169x480/127+0+0", "screen"});
        xrandr({"--setmonitor", "right", "640/169x480/127+640+0", "none"});
        return !::testing::Test::HasFatalFailure();
    }
    void TearDown() override {
        if (m_x) xcb_disconnect(m_x);
        if (m_xvfb) m_xvfb->stop();
    }
    void xrandr(std::initializer_list<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/env", "DISPLAY=" + m_display, "/usr/bin/xrandr"};
        argv.insert(argv.end(), args);
        auto child = ChildProcess::spawn(argv);
        ASSERT_TRUE(child);
        const auto status = (*child)->wait_exit(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    // An unmanaged window filled with one colour by the server.
    xcb_window_t paint(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t rgb) {
        const auto win = xcb_generate_id(m_x);
        const std::uint32_t values[] = {rgb, 1};
        xcb_create_window(m_x, XCB_COPY_FROM_PARENT, win, m_screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          m_screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(m_x, win);
        xcb_flush(m_x);
        return win;
    }
    void remove_right() {
        const char name[] = "right";
        auto* atom = xcb_intern_atom_reply(m_x, xcb_intern_atom(m_x, 0, sizeof name - 1, name), nullptr);
        ASSERT_TRUE(atom);
        xcb_randr_delete_monitor(m_x, m_screen->root, atom->atom);
        std::free(atom);
        xcb_flush(m_x);
    }
    ps::CaptureMonitor named(const std::string& name) {
        auto list = m_system->monitors();
        if (list)
            for (const auto& m : *list)
                if (m.name == name) return m;
        ADD_FAILURE() << "no monitor " << name;
        return {};
    }
    std::unique_ptr<CaptureWorker> worker(const std::string& name) {
        return std::make_unique<CaptureWorker>(m_system, named(name), std::make_shared<CursorState>(), statuses.fn());
    }

    std::unique_ptr<ChildProcess> m_xvfb;
    std::string m_display;
    xcb_connection_t* m_x = nullptr;
    xcb_screen_t* m_screen = nullptr;
    std::shared_ptr<ps::ScreenSystem> m_system;
    Statuses statuses;
};

TEST_F(CaptureWorkerX11, TheLastPictureOfABurstGoesOutWhenTheGapEnds) {
    paint(0, 0, 640, 480, 0xff0000);
    paint(640, 0, 640, 480, 0x00ff00);
    auto w = worker("right");
    auto track = std::make_shared<RecordingTrack>();
    // One picture a second: the gap after each picture is 0.8 s. A still screen is not sent again by
    // itself here, so only the key-frame request below can send it.
    ASSERT_EQ(reason_of(w->start("right", {1, 3000, false, std::chrono::hours(1)}, track)), "");
    EXPECT_EQ(track->m_cap.load(), 3000u);
    ASSERT_TRUE(track->wait_until([](int, int luma) { return luma == k_green_luma; })) << "the monitor's own colour";
    // Two changes right after a picture went out: both fall in its gap, nothing follows them.
    paint(640, 0, 100, 100, 0xff0000);
    paint(640, 0, 100, 100, 0x0000ff);
    ASSERT_TRUE(track->wait_until([](int, int luma) { return luma == k_blue_luma; }))
        << "the held picture was never sent";
    // Nothing changes now: a key-frame request still sends the picture again.
    const int before = track->count();
    w->request_key_frame();
    EXPECT_TRUE(track->wait_until([before](int n, int luma) { return n > before && luma == k_blue_luma; }));
    w->stop();
    EXPECT_TRUE(statuses.list.empty());
}

// A screen that does not change is sent again every second, never more often: the viewer knows a
// still screen from a sender that stopped.
TEST_F(CaptureWorkerX11, AStillScreenIsSentAgainEverySecond) {
    paint(0, 0, 640, 480, 0xff0000);
    std::free(xcb_get_input_focus_reply(m_x, xcb_get_input_focus(m_x), nullptr));  // drawn before the capture
    auto w = worker("left");
    auto track = std::make_shared<RecordingTrack>();
    ASSERT_EQ(reason_of(w->start("left", {60, 0, false}, track)), "");
    ASSERT_TRUE(track->wait_until([](int n, int) { return n >= 5; }));
    w->stop();
    // The display's first damage report after the capture opened sends the picture once more; from
    // then on only the refresh does.
    const auto times = track->pushed_at();
    for (std::size_t i = 2; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], k_still_refresh) << i;
    EXPECT_TRUE(statuses.list.empty());
}

TEST_F(CaptureWorkerX11, StartRefusalsAndAMonitorRemovedMidStream) {
    auto w = worker("right");
    auto track = std::make_shared<RecordingTrack>();
    EXPECT_EQ(reason_of(w->start("right", {30, 0, true}, track)), "codec_unsupported");
    CaptureWorker gone(m_system, ps::CaptureMonitor{"MON-000000", "gone", 0, 0, 640, 480, false},
                       std::make_shared<CursorState>(), statuses.fn());
    EXPECT_EQ(reason_of(gone.start("gone", {30, 0, false}, track)), "monitor_gone");

    ASSERT_EQ(reason_of(w->start("right", {30, 0, false}, track)), "");
    // Starting again leaves one capture.
    ASSERT_EQ(reason_of(w->start("right", {60, 0, false}, track)), "");
    ASSERT_TRUE(track->wait_until([](int n, int) { return n > 0; }));
    remove_right();
    EXPECT_EQ(statuses.wait_code(), "monitor_gone");
    w->stop();
}

TEST_F(CaptureWorkerX11, ATrackThatIsGoneEndsTheCaptureQuietly) {
    auto w = worker("left");
    auto track = std::make_shared<RecordingTrack>();
    track->m_closed = true;
    ASSERT_EQ(reason_of(w->start("left", {30, 0, false}, track)), "");
    ASSERT_TRUE(track->wait_until([](int n, int) { return n == 1; }));
    paint(0, 0, 100, 100, 0xff0000);
    w->stop();  // the thread has ended or ends now; nothing was reported
    EXPECT_EQ(track->count(), 1);
    EXPECT_TRUE(statuses.list.empty());
}

// A media sender whose tracks record what they get.
class RecordingMedia : public mt::MediaSender {
  public:
    Result<std::shared_ptr<mt::VideoTrackInput>> add_video_track(std::string key) override {
        auto track = std::make_shared<RecordingTrack>();
        std::lock_guard lock(mutex);
        tracks[key] = track;
        events.push_back("add " + key);
        cv.notify_all();
        return track;
    }
    void remove_track(std::string_view key) override {
        std::lock_guard lock(mutex);
        if (auto it = tracks.find(key); it != tracks.end()) {
            it->second->m_closed = true;
            tracks.erase(it);
        }
        events.push_back("remove " + std::string(key));
        cv.notify_all();
    }
    // Every track added has been removed again: the actor stopped its captures.
    bool wait_all_removed() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return tracks.empty(); });
    }
    bool wait_event(const std::string& event) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
    }
    std::shared_ptr<RecordingTrack> track(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = tracks.find(key);
        return it == tracks.end() ? nullptr : it->second;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::shared_ptr<RecordingTrack>, std::less<>> tracks;
    std::vector<std::string> events;
};

// The screen channel's sent records.
class RecordingSink : public core::link::session::ChannelSink {
  public:
    core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        auto records = core::link::frame::link_record_read(body);
        EXPECT_EQ(codec, 1);
        EXPECT_TRUE(records);
        {
            std::lock_guard lock(mutex);
            ++messages;
            if (records)
                for (auto& r : *records) sent.push_back(std::move(r));
        }
        cv.notify_all();
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
    // The first record of `kind` not taken yet for which `ok` holds.
    std::optional<core::link::frame::LinkRecord> take(std::uint8_t kind,
                                                       const std::function<bool(const core::link::frame::LinkRecord&)>& ok =
                                                           [](const auto&) { return true; }) {
        std::unique_lock lock(mutex);
        std::optional<core::link::frame::LinkRecord> found;
        cv.wait_for(lock, 30s, [&] {
            for (auto it = sent.begin(); it != sent.end(); ++it)
                if (it->kind == kind && ok(*it)) {
                    found = *it;
                    sent.erase(it);
                    return true;
                }
            return false;
        });
        return found;
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<core::link::frame::LinkRecord> sent;
    std::size_t messages = 0;
};

std::string text_at(const core::link::frame::LinkRecord& r, std::size_t at = 0) {
    const std::size_t n = r.payload[at] | r.payload[at + 1] << 8;
    return std::string(r.payload.begin() + at + 2, r.payload.begin() + at + 2 + n);
}

bool state_is(const core::link::frame::LinkRecord& r, const std::string& id, std::uint8_t code) {
    return text_at(r) == id && r.payload.back() == code;
}

std::string report_json(const core::link::frame::LinkRecord& r) {
    const std::size_t key = r.payload[0] | r.payload[1] << 8;
    return std::string(r.payload.begin() + 2 + key + 4, r.payload.end());
}

std::vector<std::uint8_t> open_message(std::vector<std::string> ids, std::uint8_t fps, std::uint8_t codecs,
                                       std::uint16_t width = 1280, std::uint16_t height = 720) {
    return core::link::frame::link_records_write(
        std::vector{screen_open_record({std::move(ids), width, height, fps, codecs})});
}

TEST_F(CaptureWorkerX11, ScreenChannelRefusesLinksWithoutMediaAndTheWebSocketPath) {
    auto media = std::make_shared<RecordingMedia>();
    struct Row {
        std::shared_ptr<mt::MediaSender> sender;
        std::uint8_t path;
        bool accepted;
    };
    for (const Row& r : {Row{nullptr, 0, false}, Row{media, 3, false}, Row{media, 2, true}, Row{media, 0, true},
                         Row{media, 1, true}, Row{media, 5, true}}) {
        auto service = screen_channel_service(m_system, std::nullopt,
                                              [&](std::int64_t) { return ScreenMediaRoute{r.sender, r.path}; });
        EXPECT_EQ(service->kind(), 5);
        auto accepted = service->accept({"peer", "linux", "", 7}, "");
        EXPECT_EQ(accepted.has_value(), r.accepted) << int(r.path);
        if (accepted) {
            EXPECT_EQ((*accepted)->kind(), 5) << "the screen channel's own kind";
        } else {
            EXPECT_EQ(std::get<cr::CapUnsupported>(accepted.error()).reason.code, "transport_too_weak");
        }
    }
    EXPECT_EQ(cursor_channel_service()->accept({"peer", "linux", "", 7}, "").value()->kind(), 8);
}

// Five known monitors: the first four are taken (their starts fail on this platform, which captures
// nothing), the fifth is refused "too_many_monitors" at once and gets no track.
TEST(ScreenChannel, AFifthMonitorIsTooMany) {
    std::vector<ps::CaptureMonitor> monitors;
    for (int i = 0; i < 5; ++i)
        monitors.push_back({"MON-00000" + std::to_string(i), "m", i * 100, 0, 100, 100, i == 0});
    auto system = std::make_shared<ps::FixedScreenSystem>(monitors);
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(system, std::nullopt, [&](std::int64_t) {
        return ScreenMediaRoute{media, 0};
    });
    auto handler = service->accept({"peer", "linux", "", 2}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 2}, sink, 4, nullptr, 5});
    std::vector<std::string> ids;
    for (const auto& m : monitors) ids.push_back(m.id);
    ASSERT_TRUE(handler->on_message(open_message(ids, 30, 1), 1));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, ids[4], 4); }));
    auto too_many = sink->take(k_cap_report, [](const auto& r) {
        return report_json(r).find("too_many_monitors") != std::string::npos;
    });
    EXPECT_TRUE(too_many);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(media->wait_event("add video:" + ids[i])) << i;
        EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, ids[i], 4); })) << i;
    }
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_all_removed());
    handler.reset();
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(std::count(media->events.begin(), media->events.end(), "add video:" + ids[4]), 0);
}

// A session of the peer with a media sender of its own.
class MediaLink final : public core::link::session::LinkHandle {
  public:
    explicit MediaLink(std::int64_t device) : m_peer{"peer", "linux", "", device} {}
    const core::link::session::PeerRecord& peer() const override { return m_peer; }
    core::link::session::SessionState state() const override { return core::link::session::SessionState::Ready; }
    core::link::noise_tcp::PathCode path() const override { return core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t, std::uint8_t) override {}
    core::link::chan::ChanResult<void> send_records(std::vector<core::link::session::LinkRecord>) override { return {}; }
    std::shared_ptr<mt::MediaSender> media_sender() const override { return media; }
    const std::shared_ptr<RecordingMedia> media = std::make_shared<RecordingMedia>();

  private:
    core::link::session::PeerRecord m_peer;
};

// A screen channel that came on the device's older session sends its pictures there, not on the
// newer session the registry lists for the device by now.
TEST(ScreenChannel, PicturesGoOnTheSessionTheChannelCameOn) {
    const ps::CaptureMonitor monitor{"MON-000020", "m", 0, 0, 100, 100, true};
    auto system = std::make_shared<ps::FixedScreenSystem>(std::vector{monitor});
    auto older = std::make_shared<MediaLink>(9);
    auto newer = std::make_shared<MediaLink>(9);
    auto registry = core::link::session::session_registry();
    registry->insert_live(9, newer);
    auto service = screen_channel_service(system, std::nullopt);
    const core::link::session::PeerRecord peer{"peer", "linux", "", 9};
    auto handler = service->accept_on(peer, {}, older, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({peer, sink, 4, nullptr, 5, older});
    ASSERT_TRUE(handler->on_message(open_message({monitor.id}, 30, 1), 1));
    EXPECT_TRUE(older->media->wait_event("add video:" + monitor.id));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, monitor.id, 4); }));
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(older->media->wait_all_removed());
    handler.reset();
    registry->remove_live(9, newer.get());
    std::lock_guard lock(newer->media->mutex);
    EXPECT_TRUE(newer->media->events.empty()) << "the newer session got the older one's pictures";
}

// Two cursor channels of one device (a viewer's newer session opened its own before the older one's
// closed): the older one closing leaves the pointer going to the newer one.
TEST(CursorChannel, AClosingChannelLeavesTheNewerOneItsPointer) {
    const ps::CaptureMonitor monitor{"A", "", 0, 0, 1920, 1080, true};
    const core::link::session::PeerRecord peer{"peer", "linux", "", 73};
    auto state = cursor_state_for(73);
    state->set_monitors({"A"});
    auto service = cursor_channel_service();
    auto older = service->accept(peer, "").value();
    auto newer = service->accept(peer, "").value();
    auto older_sink = std::make_shared<RecordingSink>();
    auto newer_sink = std::make_shared<RecordingSink>();
    older->on_open({peer, older_sink, 6, nullptr, 8});
    newer->on_open({peer, newer_sink, 9, nullptr, 8});
    older->on_close(core::link::session::CloseCause::local());
    {
        std::lock_guard lock(newer_sink->mutex);
        newer_sink->sent.clear();
    }
    state->position_update(monitor, 10, 10, true, 5);
    EXPECT_TRUE(newer_sink->take(k_cursor_pos_kind)) << "the newer channel lost its pointer";
    newer->on_close(core::link::session::CloseCause::local());
    state->set_monitors({});
}

// Two screen channels of one device share its pointer state: the older one ending leaves the newer
// one's monitor list, under which its pointer positions go.
TEST(ScreenChannel, AnEndingActorLeavesTheNewerOnesPointerMonitors) {
    const ps::CaptureMonitor monitor{"MON-000030", "m", 0, 0, 100, 100, true};
    auto system = std::make_shared<ps::FixedScreenSystem>(std::vector{monitor});
    auto cursor = std::make_shared<CursorState>();
    struct Channel {
        std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
        std::shared_ptr<ScreenActor> actor;
    };
    const auto start = [&] {
        Channel c;
        ScreenActorDeps deps;
        deps.system = system;
        deps.media = std::make_shared<RecordingMedia>();
        deps.path = 0;
        deps.cursor = cursor;
        deps.send = [sink = c.sink](std::vector<core::link::frame::LinkRecord> records) {
            (void)sink->send(4, 1, core::link::frame::link_records_write(records));
        };
        deps.peer_device_id = 74;
        c.actor = ScreenActor::start(std::move(deps));
        c.actor->open(ScreenOpen{{monitor.id}, 0, 0, 30, 1});
        // The request was served once its monitor's state came back.
        EXPECT_TRUE(c.sink->take(k_screen_state, [&](const auto& r) { return text_at(r) == monitor.id; }));
        return c;
    };
    auto older = start();
    auto newer = start();
    older.actor->close();
    older.actor->join();
    EXPECT_EQ(cursor->monitors(), std::vector<std::string>{monitor.id});
    newer.actor->close();
    newer.actor->join();
    EXPECT_TRUE(cursor->monitors().empty());
}

// A screen system whose opens wait until the test lets them go (then fail as the fixed one's do), and
// whose monitor lists wait too once the test holds them.
class GatedScreenSystem final : public ps::ScreenSystem {
  public:
    explicit GatedScreenSystem(std::vector<ps::CaptureMonitor> monitors) : m_inner(std::move(monitors)) {}
    Result<void> check() const override { return m_inner.check(); }
    Result<std::vector<ps::CaptureMonitor>> monitors() const override {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_lists_held || m_released; });
        lock.unlock();
        return m_inner.monitors();
    }
    void hold_lists() {
        std::lock_guard lock(m_mutex);
        m_lists_held = true;
    }
    Result<std::unique_ptr<ps::MonitorCapture>> open(const std::string& id) const override {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_released; });
        lock.unlock();
        return m_inner.open(id);
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_cv.notify_all();
    }

  private:
    ps::FixedScreenSystem m_inner;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    bool m_released = false;
    bool m_lists_held = false;
};

// A screen channel on a gated system with one monitor, open; `hold_lists`: its actor's first look at
// the monitors waits for the release.
struct GatedChannel {
    ps::CaptureMonitor monitor{"MON-000001", "m", 0, 0, 100, 100, true};
    std::shared_ptr<GatedScreenSystem> system = std::make_shared<GatedScreenSystem>(std::vector{monitor});
    std::shared_ptr<RecordingMedia> media = std::make_shared<RecordingMedia>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::unique_ptr<core::link::session::ChanHandler> handler;
    explicit GatedChannel(bool hold_lists) {
        auto service = screen_channel_service(system, std::nullopt, [m = media](std::int64_t) { return ScreenMediaRoute{m, 0}; });
        handler = service->accept({"peer", "linux", "", 3}, "").value();
        if (hold_lists) system->hold_lists();
        handler->on_open({{"peer", "linux", "", 3}, sink, 4, nullptr, 5});
    }
    ~GatedChannel() {
        system->release();
        handler->on_close(core::link::session::CloseCause::local());
    }
};

// A peer changing the size in a loop while the capture opens: no more than two starts of the monitor
// at once, and the newest request's start follows when they answer.
TEST(ScreenChannel, ASizeChangedInALoopKeepsTwoStartsOfAMonitorOpening) {
    GatedChannel c(false);
    auto& [monitor, system, media, sink, handler] = c;
    const std::string key = "video:" + monitor.id;
    auto starts = [&] {
        std::lock_guard lock(media->mutex);
        return std::count(media->events.begin(), media->events.end(), "add " + key);
    };
    // Each request is served before the next comes (its unknown monitor is answered first).
    for (int i = 0; i <= 40; ++i) {
        const auto size = static_cast<std::uint16_t>(200 + i);
        const auto unknown = "nope-" + std::to_string(i);
        ASSERT_TRUE(handler->on_message(open_message({monitor.id, unknown}, 30, 1, size, size), 1));
        ASSERT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, unknown, 4); }));
    }
    // The answer comes before that request's start: the next request, once answered, shows it made.
    ASSERT_TRUE(handler->on_message(open_message({monitor.id, "nope-last"}, 30, 1, 240, 240), 1));
    ASSERT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, "nope-last", 4); }));
    EXPECT_LE(starts(), 2);
    system->release();
    // The newest request's start fails here (nothing is captured) and is the only one reported.
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, monitor.id, 4); }));
    EXPECT_EQ(starts(), 3);
}

// Requests that come faster than the actor takes them: only the newest one waiting is served, so a
// flood of them holds neither memory nor the actor.
TEST(ScreenChannel, RequestsWaitingForTheActorAreServedNewestOnly) {
    GatedChannel c(true);
    auto& [monitor, system, media, sink, handler] = c;
    constexpr int k_requests = 2000;
    for (int i = 0; i < k_requests; ++i) {
        ASSERT_TRUE(handler->on_message(open_message({"nope-" + std::to_string(i)}, 30, 1), 1));
    }
    system->release();
    const auto last = "nope-" + std::to_string(k_requests - 1);
    ASSERT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, last, 4); }));
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(std::ranges::count(sink->sent, k_screen_state, &core::link::frame::LinkRecord::kind), 0)
            << "the requests before the newest were not served";
    }
}

// What one viewer asked for wrongly (a codec this side lacks, a fifth monitor) is refused to that
// viewer; it is not this device's screen sending state, which every linked device is shown.
TEST(ScreenChannel, ARequestsOwnRefusalIsNotTheDevicesScreenState) {
    std::vector<ps::CaptureMonitor> monitors;
    for (int i = 0; i < 5; ++i) monitors.push_back({"MON-00010" + std::to_string(i), "m", i * 100, 0, 100, 100, i == 0});
    auto system = std::make_shared<GatedScreenSystem>(monitors);  // no start answers meanwhile
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(system, std::nullopt, [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    auto handler = service->accept({"peer", "linux", "", 6}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 6}, sink, 4, nullptr, 5});
    std::vector<std::string> all;
    for (const auto& m : monitors) all.push_back(m.id);
    struct Row {
        std::vector<std::string> ids;
        std::uint8_t codecs;
        std::string code;
    };
    for (const Row& r : {Row{{all[0]}, 0x10, "no_common_codec"}, Row{all, 1, "too_many_monitors"}}) {
        screen_probe_cache_store(std::nullopt);
        ASSERT_TRUE(handler->on_message(open_message(r.ids, 30, r.codecs), 1));
        ASSERT_TRUE(sink->take(k_cap_report, [&](const auto& rec) { return report_json(rec).find(r.code) != std::string::npos; }))
            << r.code;
        // Another test's capture that failed may still be storing its own failure meanwhile.
        const auto kept = screen_probe_cache_get();
        const auto* refused = kept ? std::get_if<core::link::caps_registry::CapUnsupported>(&*kept) : nullptr;
        EXPECT_FALSE(refused && refused->reason.code == r.code) << r.code;
    }
    system->release();
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_all_removed());
    screen_probe_cache_store(std::nullopt);
}

// One request naming thousands of monitors, most of them unknown or repeated: each distinct one is
// answered once, a bounded number in all, in a few messages rather than one message a name.
TEST(ScreenChannel, ARequestFloodedWithNamesIsAnsweredInFewMessages) {
    std::vector<ps::CaptureMonitor> monitors;
    for (int i = 0; i < 5; ++i) monitors.push_back({"MON-00020" + std::to_string(i), "m", i * 100, 0, 100, 100, i == 0});
    auto system = std::make_shared<GatedScreenSystem>(monitors);  // no start answers meanwhile
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(system, std::nullopt, [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    auto handler = service->accept({"peer", "linux", "", 8}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 8}, sink, 4, nullptr, 5});
    std::vector<std::string> ids;
    for (const auto& m : monitors) ids.push_back(m.id);
    for (int i = 0; i < 3000; ++i) ids.push_back(i % 2 ? monitors[4].id : "nope");
    for (int i = 0; i < 3000; ++i) ids.push_back("u" + std::to_string(i));
    ASSERT_TRUE(handler->on_message(open_message(ids, 30, 1), 1));
    ASSERT_TRUE(media->wait_event("add video:" + monitors[3].id));  // the request has been handled
    {
        std::lock_guard lock(sink->mutex);
        const auto states = std::ranges::count(sink->sent, k_screen_state, &core::link::frame::LinkRecord::kind);
        const auto reports = std::ranges::count(sink->sent, k_cap_report, &core::link::frame::LinkRecord::kind);
        EXPECT_EQ(std::ranges::count_if(sink->sent, [](const auto& r) { return r.kind == k_screen_state && text_at(r) == "nope"; }), 1);
        EXPECT_LE(states, 70);
        EXPECT_EQ(reports, 1) << "the fifth monitor, once";
        EXPECT_LE(sink->messages, 6u);
    }
    system->release();
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_all_removed());
    screen_probe_cache_store(std::nullopt);
}

// Served means a screen channel the peer opened here and this side has open: counted from its open
// to its close (or the handler's end), per channel.
TEST(ScreenChannel, ServedToCountsTheOpenChannelsThisSideServes) {
    auto system = std::make_shared<ps::FixedScreenSystem>(
        std::vector<ps::CaptureMonitor>{{"MON-000301", "m", 0, 0, 100, 100, true}});
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(system, std::nullopt, [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    const core::link::session::PeerRecord peer{"peer", "linux", "", 12};
    auto first = service->accept(peer, "").value();
    auto second = service->accept(peer, "").value();
    EXPECT_FALSE(screen_served_to(12)) << "accepted, not open";
    first->on_open({peer, std::make_shared<RecordingSink>(), 4, nullptr, 5});
    second->on_open({peer, std::make_shared<RecordingSink>(), 6, nullptr, 5});
    EXPECT_TRUE(screen_served_to(12));
    EXPECT_FALSE(screen_served_to(13));
    first->on_close(core::link::session::CloseCause::peer(0));
    first.reset();
    EXPECT_TRUE(screen_served_to(12)) << "the other is still open";
    second.reset();  // ended without a close
    EXPECT_FALSE(screen_served_to(12));
}

// A screen system whose monitor is listed but gone each time a capture opens.
class GoneOnOpen final : public ps::ScreenSystem {
  public:
    explicit GoneOnOpen(ps::CaptureMonitor monitor) : m_monitor(std::move(monitor)) {}
    Result<void> check() const override { return {}; }
    Result<std::vector<ps::CaptureMonitor>> monitors() const override { return std::vector{m_monitor}; }
    Result<std::unique_ptr<ps::MonitorCapture>> open(const std::string& id) const override { return fail("monitor_gone", id); }

  private:
    ps::CaptureMonitor m_monitor;
};

// The same request again inside the 3 s after its monitor failed: the start waits for them to end
// instead of never coming.
TEST(ScreenChannel, ARequestInsideTheRetryPauseStartsWhenItEnds) {
    const ps::CaptureMonitor monitor{"MON-000003", "m", 0, 0, 100, 100, true};
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(std::make_shared<GoneOnOpen>(monitor), std::nullopt,
                                          [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    auto handler = service->accept({"peer", "linux", "", 5}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 5}, sink, 4, nullptr, 5});
    const auto failed = [&](const auto& r) { return state_is(r, monitor.id, 4); };
    const auto first = std::chrono::steady_clock::now();  // the pause begins after this
    ASSERT_TRUE(handler->on_message(open_message({monitor.id}, 30, 1), 1));
    ASSERT_TRUE(sink->take(k_screen_state, failed));
    ASSERT_TRUE(handler->on_message(open_message({monitor.id}, 30, 1), 1));
    EXPECT_TRUE(sink->take(k_screen_state, failed)) << "started again once the pause ended";
    EXPECT_GE(std::chrono::steady_clock::now() - first, 3s) << "not before it";
    handler->on_close(core::link::session::CloseCause::local());
}

// Where capture cannot work the screen channel is refused with that reason, before any link is looked at.
TEST(ScreenChannel, RefusedWithTheEnvironmentsReasonFirst) {
    bool looked_up = false;
    for (const char* code : {"wayland_no_screen_capture", "no_display", "x11_no_shm"}) {
        auto system = std::make_shared<ps::FixedScreenSystem>(std::vector<ps::CaptureMonitor>{}, code);
        auto service = screen_channel_service(system, std::nullopt, [&](std::int64_t) {
            looked_up = true;
            return ScreenMediaRoute{};
        });
        auto accepted = service->accept({"peer", "linux", "", 7}, "");
        ASSERT_FALSE(accepted);
        EXPECT_EQ(std::get<cr::CapUnsupported>(accepted.error()).reason.code, code);
    }
    EXPECT_FALSE(looked_up);
}

TEST_F(CaptureWorkerX11, ScreenChannelServesRequestedMonitorsAndStopsThem) {
    paint(640, 0, 640, 480, 0x00ff00);
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(m_system, std::nullopt,
                                          [&](std::int64_t) { return ScreenMediaRoute{media, 2}; });
    auto handler = service->accept({"peer", "linux", "", 7}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 7}, sink, 4, nullptr, 5});
    auto listed = sink->take(k_screen_monitors);
    ASSERT_TRUE(listed);
    const std::string right = named("right").id;
    const std::string left = named("left").id;
    EXPECT_NE(std::string(listed->payload.begin(), listed->payload.end()).find(right), std::string::npos);

    // A repeated id is served once; an unknown one is answered 4; fps 0 runs at 60.
    ASSERT_TRUE(handler->on_message(open_message({right, right, "nope-000000"}, 0, 1), 1));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, "nope-000000", 4); }));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, right, 0); }));
    ASSERT_TRUE(media->wait_event("add video:" + right));
    auto track = media->track("video:" + right);
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->wait_until([](int, int luma) { return luma == k_green_luma; }));
    EXPECT_EQ(track->m_cap.load(), 6000u) << "relay, one monitor";

    // A viewer that cannot decode H.264 is told so; the capture goes on.
    ASSERT_TRUE(handler->on_message(open_message({right}, 30, 2), 1));
    auto report = sink->take(k_cap_report);
    ASSERT_TRUE(report);
    EXPECT_NE(report_json(*report).find("no_common_codec"), std::string::npos) << report_json(*report);
    EXPECT_EQ(media->track("video:" + right), track);

    // Bytes that are no records are refused; the channel's other messages are not looked at.
    const std::vector<std::uint8_t> garbage{0x98, 1, 0};
    EXPECT_FALSE(handler->on_message(garbage, 1));
    EXPECT_TRUE(handler->on_message(garbage, 0));

    // Both monitors, then none: every capture stops and its track goes.
    ASSERT_TRUE(handler->on_message(open_message({right, left}, 0, 0), 1));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, left, 0); }));
    ASSERT_TRUE(handler->on_message(open_message({}, 0, 0), 1));
    EXPECT_TRUE(media->wait_event("remove video:" + right));
    EXPECT_TRUE(media->wait_event("remove video:" + left));
    handler->on_close(core::link::session::CloseCause::peer(0));
    handler.reset();
}

// Hostile values that are still served: the largest fps runs at 60 like 0, sizes of 0 and 65,535 only
// tell a changed request (each row restarts the capture), and unknown codec bits beside H.264's are
// ignored.
TEST_F(CaptureWorkerX11, ExtremeValuesOfAServedRequest) {
    paint(640, 0, 640, 480, 0x00ff00);
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(m_system, std::nullopt, [&](std::int64_t) {
        return ScreenMediaRoute{media, 0};
    });
    auto handler = service->accept({"peer", "linux", "", 6}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 6}, sink, 4, nullptr, 5});
    const std::string right = named("right").id;
    struct Row {
        std::uint8_t fps, codecs;
        std::uint16_t width, height;
    } rows[] = {{255, 1, 65535, 65535}, {0, 0xEF, 0, 0}, {59, 0x03, 1, 65535}, {1, 0xFF, 65535, 0}};
    std::shared_ptr<RecordingTrack> previous;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "fps " << int(r.fps) << " codecs " << int(r.codecs) << " "
                                        << r.width << "x" << r.height);
        ASSERT_TRUE(handler->on_message(open_message({right}, r.fps, r.codecs, r.width, r.height), 1));
        EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& rec) { return state_is(rec, right, 0); }));
        std::shared_ptr<RecordingTrack> track;
        {
            std::unique_lock lock(media->mutex);
            media->cv.wait_for(lock, 30s, [&] {
                auto it = media->tracks.find("video:" + right);
                track = it == media->tracks.end() ? nullptr : it->second;
                return track && track != previous;
            });
        }
        ASSERT_TRUE(track && track != previous) << "a changed request restarts the capture on a new track";
        EXPECT_TRUE(track->wait_until([](int, int luma) { return luma == k_green_luma; }));
        previous = track;
    }
    {
        std::lock_guard lock(sink->mutex);
        for (const auto& rec : sink->sent) EXPECT_NE(rec.kind, k_cap_report) << report_json(rec);
    }
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_all_removed()) << "the captures stop before the display goes";
    handler.reset();
}

// A viewer that takes VP8 (codecs bit 4): a track whose software H.264 encoder motion holds below the
// picture rate is switched to VP8 once, after the 3 s the rule waits.
TEST_F(CaptureWorkerX11, AHeldH264TrackGoesOverToVp8ForAViewerThatTakesIt) {
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(m_system, std::nullopt, [&](std::int64_t) {
        return ScreenMediaRoute{media, 0};
    });
    auto handler = service->accept({"peer", "linux", "", 3}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 3}, sink, 4, nullptr, 5});
    const std::string left = named("left").id;
    ASSERT_TRUE(handler->on_message(open_message({left}, 30, k_codec_bit_h264 | k_codec_bit_vp8), 1));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, left, 0); }));
    ASSERT_TRUE(media->wait_event("add video:" + left));
    auto track = media->track("video:" + left);
    ASSERT_TRUE(track);
    const auto held_at = std::chrono::steady_clock::now();
    track->m_held = true;
    const auto asked = track->codecs_asked(1);
    ASSERT_EQ(asked, std::vector<mt::VideoCodec>{mt::VideoCodec::Vp8});
    EXPECT_GE(std::chrono::steady_clock::now() - held_at, k_codec_switch_after)
        << "switched before the encoder was held for the rule's time";
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_all_removed()) << "the captures stop before the display goes";
    handler.reset();
    EXPECT_EQ(track->codecs_asked(1).size(), 1u) << "once per capture";
}

// A new size while the monitor's capture is still opening: the monitor is captured for the newer
// request on a track of its own, which the older start, answering late, leaves alone.
TEST_F(CaptureWorkerX11, ANewSizeWhileTheCaptureOpensStillCapturesTheMonitor) {
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(m_system, std::nullopt,
                                          [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    auto handler = service->accept({"peer", "linux", "", 9}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 9}, sink, 4, nullptr, 5});
    const std::string left = named("left").id;
    const std::string key = "video:" + left;
    // The first request is served (its unknown monitor answered) before the second comes: one that
    // still waited would be replaced by it.
    ASSERT_TRUE(handler->on_message(open_message({left, "nope-000000"}, 30, 1, 0, 0), 1));
    ASSERT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, "nope-000000", 4); }));
    ASSERT_TRUE(handler->on_message(open_message({left}, 30, 1, 1280, 480), 1));
    EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, left, 0); }));
    auto track = media->track(key);
    ASSERT_TRUE(track);
    EXPECT_TRUE(track->wait_until([](int count, int) { return count >= 2; }));
    EXPECT_FALSE(track->m_closed);
    // Only the running capture's own stop removes a track.
    {
        std::lock_guard lock(media->mutex);
        media->events.push_back("close");
    }
    handler->on_close(core::link::session::CloseCause::local());
    ASSERT_TRUE(media->wait_event("remove " + key));
    handler.reset();
    std::lock_guard lock(media->mutex);
    EXPECT_EQ(std::vector(media->events.begin(), media->events.begin() + 4),
              (std::vector<std::string>{"add " + key, "add " + key, "close", "remove " + key}));
}

TEST_F(CaptureWorkerX11, ClosingTheScreenChannelStopsItsCaptures) {
    auto media = std::make_shared<RecordingMedia>();
    auto service = screen_channel_service(m_system, std::nullopt,
                                          [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
    auto handler = service->accept({"peer", "linux", "", 8}, "").value();
    auto sink = std::make_shared<RecordingSink>();
    handler->on_open({{"peer", "linux", "", 8}, sink, 4, nullptr, 5});
    const std::string left = named("left").id;
    // The close comes right behind the request, while the capture may still be opening.
    ASSERT_TRUE(handler->on_message(open_message({left}, 30, 1), 1));
    handler->on_close(core::link::session::CloseCause::local());
    EXPECT_TRUE(media->wait_event("remove video:" + left));
    handler.reset();
}

// The display server killed or stopped under a served capture: the capture ends "display_gone",
// the viewer is told, the channel closes without waiting on the dead server, and a new server on the
// same display number is captured again by the same process.
TEST_F(CaptureWorkerX11, AServedCaptureEndsWhenTheDisplayServerGoesAndANewOneIsCapturedAgain) {
    const std::string number = m_display.substr(1);
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
        auto media = std::make_shared<RecordingMedia>();
        auto service = screen_channel_service(m_system, std::nullopt,
                                              [&](std::int64_t) { return ScreenMediaRoute{media, 0}; });
        auto handler = service->accept({"peer", "linux", "", 7}, "").value();
        auto sink = std::make_shared<RecordingSink>();
        handler->on_open({{"peer", "linux", "", 7}, sink, 4, nullptr, 5});
        const std::string left = named("left").id;
        ASSERT_TRUE(handler->on_message(open_message({left}, 30, 1), 1));
        ASSERT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, left, 0); }));
        ASSERT_TRUE(media->wait_event("add video:" + left));
        auto track = media->track("video:" + left);
        ASSERT_TRUE(track);
        ASSERT_TRUE(track->wait_until([](int n, int) { return n > 0; }));

        xcb_disconnect(m_x);
        m_x = nullptr;
        ASSERT_EQ(::kill(m_xvfb->pid(), signal), 0);
        ASSERT_TRUE(m_xvfb->wait_exit(30s));
        EXPECT_TRUE(sink->take(k_screen_state, [&](const auto& r) { return state_is(r, left, 4); }));
        auto report = sink->take(k_cap_report);
        ASSERT_TRUE(report);
        EXPECT_NE(report_json(*report).find("display_gone"), std::string::npos) << report_json(*report);
        EXPECT_TRUE(media->wait_event("remove video:" + left));
        handler->on_close(core::link::session::CloseCause::local());
        handler.reset();

        // Tests run beside this one may take the number once it is free.
        if (!start_xvfb({":" + number})) GTEST_SKIP() << "display :" << number << " was taken meanwhile";
        ASSERT_EQ(m_display, ":" + number);
        paint(0, 0, 640, 480, 0x00ff00);
        auto w = worker("left");
        auto again = std::make_shared<RecordingTrack>();
        ASSERT_EQ(reason_of(w->start("left", {30, 0, false}, again)), "");
        EXPECT_TRUE(again->wait_until([](int, int luma) { return luma == k_green_luma; }));
        w->stop();
    }
}

}  // namespace capture_worker_test
}  // namespace velorn::app::link::media::screen
