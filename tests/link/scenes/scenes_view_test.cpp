// A scene shown end to end inside one process: a live link stand-in, the scene device task starting
// the device's view, viewer windows on the fake shell's monitors, frames fanned out to the windows'
// channels, input from a viewer window on the view's input channel, the 250 ms release, switching away.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "app/src/link/emergency/emergency_stop.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "app/src/link/media/scenes/device_task.hpp"
#include "app/src/link/media/scenes/input.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/frame_channel.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/frames_page.hpp"

namespace scenes_view_test {

using namespace velorn::app::link::media::scenes;
namespace view = velorn::app::link::media::view;
namespace session_ns = velorn::core::link::session;
namespace chan = velorn::core::link::chan;
namespace cr = velorn::core::link::caps_registry;
namespace km = velorn::core::kvm::input;
using velorn::test::AppHarness;
using velorn::test::open_frames;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Sink final : public session_ns::ChannelSink {
  public:
    std::mutex mutex;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, Bytes>> sent;
    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(channel, codec, Bytes(body.begin(), body.end()));
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

class Link final : public session_ns::LinkHandle {
  public:
    explicit Link(std::int64_t device) : peer_record{"Desk PC", "linux", "", device} {}
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::mutex mutex;
    std::map<std::uint8_t, std::uint8_t> kinds;  // channel -> kind
    std::vector<std::unique_ptr<session_ns::ChanHandler>> handlers;
    std::uint8_t next = 1;
    session_ns::PeerRecord peer_record;

    const session_ns::PeerRecord& peer() const override { return peer_record; }
    session_ns::SessionState state() const override { return session_ns::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override { return velorn::core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t, std::uint8_t) override {}
    chan::ChanResult<void> send_records(std::vector<session_ns::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return m_sender; }
    // While set, the screen channel is refused with this text, and the refusals are counted.
    std::optional<std::string> screen_refusal;
    int screen_refused = 0;
    boost::asio::awaitable<chan::ChanResult<session_ns::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string, std::unique_ptr<session_ns::ChanHandler> handler) override {
        std::lock_guard lock(mutex);
        if (screen_refusal && kind == static_cast<std::uint8_t>(session_ns::ChanKind::Screen)) {
            ++screen_refused;
            co_return chan::chan_fail(chan::ChanError::text(*screen_refusal));
        }
        session_ns::ChanContext ctx;
        ctx.channel = next++;
        ctx.sink = sink;
        handler->on_open(ctx);
        kinds[ctx.channel] = kind;
        handlers.push_back(std::move(handler));
        co_return session_ns::OpenedChannel{ctx.channel, sink};
    }
    // The input messages sent on the channel of kind 1 (input), in order.
    std::vector<km::InputMsg> input_sent() {
        std::uint8_t input = 0;
        {
            std::lock_guard lock(mutex);
            for (const auto& [ch, kind] : kinds) {
                if (kind == 1) input = ch;
            }
        }
        std::vector<km::InputMsg> out;
        std::lock_guard lock(sink->mutex);
        for (const auto& [ch, codec, body] : sink->sent) {
            if (ch != input || codec != km::k_codec_plain) continue;
            if (auto frame = km::kvm_frame_decode(body)) out.insert(out.end(), frame->messages.begin(), frame->messages.end());
        }
        return out;
    }

  private:
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> m_sender =
        std::make_shared<velorn::core::link::media_tx::MediaSender>();
};

bool has_leave(const std::vector<km::InputMsg>& msgs) {
    return std::ranges::any_of(msgs, [](const km::InputMsg& m) { return std::holds_alternative<km::Leave>(m); });
}

// The two local monitors, in place before the application starts: its start-up task loads the
// scenes' monitor list on the runtime, and a source set later races it.
struct TwoMonitors {
    TwoMonitors() {
        scenes_set_monitor_source([] {
            return std::vector<velorn::core::kvm::session::ScreenDto>{{"M1", "left", 0, 0, 1920, 1080, 1.0},
                                                             {"M 2", "right", 1920, 0, 2560, 1440, 1.0}};
        });
    }
    ~TwoMonitors() { scenes_set_monitor_source({}); }
};

struct Scene1Rig {
    TwoMonitors monitors;  // outlives the application
    std::unique_ptr<AppHarness> h = std::make_unique<AppHarness>();
    std::shared_ptr<Link> link = std::make_shared<Link>(900);
    Scene1Rig() {
        h->shell().set_monitors({{0, 0, 1920, 1080, 1, true, "left"}, {1920, 0, 2560, 1440, 1, false, "right"}});
        session_ns::session_registry()->insert_live(900, link);
        const json config = {
            {"scenes",
             {{{"id", 1}, {"hotkey", "Ctrl+Alt+Shift+1"}},
              {{"id", 2},
               {"hotkey", "Ctrl+Alt+Shift+2"},
               {"screens",
                {{{"localMonitorId", "M1"}, {"deviceId", 900}, {"remoteMonitorId", "A"}},
                 {{"localMonitorId", "M 2"}, {"deviceId", 900}, {"remoteMonitorId", "B"}}}}},
              {{"id", 3}, {"hotkey", "Ctrl+Alt+Shift+3"}, {"screens", {{{"localMonitorId", "M 2"}, {"deviceId", 901}, {"remoteMonitorId", "C"}}}}}}},
            {"prewarm", false}};
        auto set = h->call("link_scenes_set", json{{"config", config}}.dump());
        EXPECT_TRUE(set.resolved) << set.json;
    }
    ~Scene1Rig() {
        if (auto v = view::view_registry_get(900)) view::view_stop(*v, std::nullopt);
        session_ns::session_registry()->remove_live(900, link.get());
        h.reset();
    }
    // Applies a scene as the front end would, on a device that can show remote screens.
    // The cached record stands in for the page's decoding report; a recheck of the real probes running
    // in the background (no page here: "view_probe_pending") can replace it, and is outlasted.
    std::string apply(int id) {
        std::string answer;
        for (int attempt = 0; attempt < 20; ++attempt) {
            cr::CapsRecord record;
            record.features[cr::CapKey::ScreenView] = cr::CapSupported{};
            session_ns::session_registry()->cache_local_record(record);
            answer = h->call("link_scene_apply", "{\"id\":" + std::to_string(id) + "}").json;
            if (answer != "\"view_probe_pending\"") break;
        }
        return answer;
    }
    // Scene 2, then the Home scene (with window calls on the GTK thread from then on when asked),
    // until both cleared windows' hides wait for that thread with the windows still shown. The
    // apply's own wait runs the thread's work, and on a slow machine it lasts past the hides' 180 ms
    // and runs them too: the switch is made again then.
    bool clear_with_hides_waiting(bool window_calls_on_main = false) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            h->shell().run_window_calls_on_main(false);
            if (apply(2) != "null") return false;
            h->shell().run_window_calls_on_main(window_calls_on_main);
            if (apply(1) != "null") return false;
            if (h->shell().visible("scene-0") && h->shell().visible("scene-1"))
                return wait_until([&] { return h->shell().posted_waiting() >= 2; });
        }
        return false;
    }
    std::optional<velorn::shell::WindowSpec> spec(const std::string& label) {
        for (auto& s : h->shell().window_specs()) {
            if (s.label == label) return s;
        }
        return std::nullopt;
    }
};

TEST(ScenesView, ApplyOpensViewerWindowsAndStartsTheView) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    const auto first = r.spec("scene-0");
    const auto second = r.spec("scene-1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->url, "velorn-app://localhost/scene-view?m=M1");
    EXPECT_EQ(second->url, "velorn-app://localhost/scene-view?m=M%202");
    EXPECT_EQ(second->title, "Velorn · sahne · M 2");
    EXPECT_FALSE(first->decorations);
    EXPECT_TRUE(first->always_on_top);
    EXPECT_TRUE(first->skip_taskbar);
    EXPECT_FALSE(first->focus_on_map);
    EXPECT_TRUE(r.h->shell().visible("scene-1"));
    EXPECT_EQ(r.h->shell().position("scene-1"), (std::pair{1920, 0}));

    // The device task starts the view on the live link; the windows read "live".
    ASSERT_TRUE(wait_until([] { return view::view_is_active(900); }));
    ASSERT_TRUE(wait_until([] {
        auto guard = scenes_lock();
        return guard->windows["M1"].state == "live";
    }));
    const auto run = r.h->shell().emitted_named("link:scenes");
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.back().payload, R"({"active":2,"held":[900],"suspended":[900]})");
    const auto win = r.h->shell().emitted_named("link:scene-win");
    ASSERT_FALSE(win.empty());
    for (const auto& e : win) EXPECT_TRUE(e.window == "scene-0" || e.window == "scene-1") << e.window;
    // A view of a device the scenes show cannot be started from the main window.
    open_frames("main", "framesofthemain00001");
    EXPECT_EQ(r.h->call("link_view_start", R"({"deviceId":900,"monitors":["A"],"frames":"framesofthemain00001"})").json,
              "\"scene_active\"");

    // Frames of monitor B reach only the window that shows B.
    auto page = open_frames("scene-1", "framesofthescene0001");
    const auto attached = r.h->call("link_scene_attach", R"({"frames":"framesofthescene0001"})", "scene-1");
    ASSERT_TRUE(attached.resolved) << attached.json;
    const auto reply = json::parse(attached.json);
    EXPECT_EQ(reply["win"]["deviceName"], "Desk PC");
    EXPECT_EQ(reply["win"]["assign"]["remoteMonitorId"], "B");
    EXPECT_EQ(reply["hotkeys"].size(), 3u);
    EXPECT_EQ(reply["devices"], json::object());
    const Bytes for_b = {2, 1, 'B', 9, 9};
    const Bytes for_a = {2, 1, 'A', 7};
    scene_frames_fanout(900)(for_a);
    scene_frames_fanout(900)(for_b);
    const std::string want = std::string("\x03\x00\x00\x00\x04\x01" "B", 7) + std::string("\x05\x00\x00\x00", 4) +
                             std::string(for_b.begin(), for_b.end());
    EXPECT_EQ(page->taken(), want) << "the stream start, then the frames of B";

    // Switching to scene 3 clears M1's window and gives M 2's window device 901.
    r.h->shell().clear_events();
    ASSERT_EQ(r.apply(3), "null");
    {
        auto guard = scenes_lock();
        EXPECT_FALSE(guard->windows["M1"].assign);
        ASSERT_TRUE(guard->windows["M 2"].assign);
        EXPECT_EQ(guard->windows["M 2"].assign->device_id, 901);
        EXPECT_EQ(guard->windows["M 2"].label, "scene-1") << "the window is reused";
    }
    ASSERT_TRUE(wait_until([] { return !view::view_is_active(900); })) << "without prewarm the view stops at once";
    ASSERT_TRUE(wait_until([&] {
        r.h->shell().drain();  // the hide goes through the GTK thread
        return !r.h->shell().visible("scene-0");
    })) << "the cleared window is hidden";
}

// The Home scene applied just before the application stops: the cleared window's task, due to hide
// it 180 ms later, ends with the stop and never reaches the stopped application.
TEST(ScenesView, AClearedWindowsTaskEndsWithTheApplicationsStop) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    ASSERT_TRUE(r.h->shell().visible("scene-0"));
    ASSERT_EQ(r.apply(1), "null");
    r.h->application().stop();
    const bool after_stop = r.h->shell().visible("scene-0");
    // A timer due after the task's on the same runtime: when it fires, the task's own has fired too.
    auto later = velorn::core::ctx::spawn_on(r.h->app().runtime(), []() -> boost::asio::awaitable<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return true;
    }());
    ASSERT_TRUE(later.join().has_value());
    EXPECT_EQ(r.h->shell().visible("scene-0"), after_stop) << "a scenes task reached the stopped application";
}

// A stop on the GTK thread with no exit under way: a cleared window's task holds no pass across a
// call to that thread, so the stop does not wait out the call's bound.
TEST(ScenesView, AStopOnTheShellsThreadDoesNotWaitForAWindowCallToIt) {
    Scene1Rig r;
    // Both cleared windows' tasks have come to their hide: it waits for the GTK thread.
    ASSERT_TRUE(r.clear_with_hides_waiting(true));
    r.h->application().stop();
    EXPECT_EQ(r.h->shell().window_calls_unanswered(), 0u);
    r.h->shell().run_window_calls_on_main(false);
    r.h->shell().drain();
    EXPECT_TRUE(r.h->shell().visible("scene-0")) << "a scenes task reached the stopped application";
}

// A cleared window's hide still waiting for the GTK thread when a switch assigns and shows the window
// again: the viewer stays shown.
TEST(ScenesView, AHideDueBeforeASwitchLeavesTheViewerItShowsShown) {
    Scene1Rig r;
    ASSERT_TRUE(r.clear_with_hides_waiting());
    cr::CapsRecord record;
    record.features[cr::CapKey::ScreenView] = cr::CapSupported{};
    session_ns::session_registry()->cache_local_record(record);
    auto sent = r.h->shell().begin(velorn::shell::InvokeCall{.command = "link_scene_apply",
                                                                        .window_label = "main",
                                                                        .page_url = "velorn-app://localhost/index.html",
                                                                        .headers = {{"origin", "velorn-app://localhost"}},
                                                                        .body = R"({"id":2})"});
    // The switch runs off the GTK thread; its show does not wait for that thread here.
    const bool shown = wait_until([] {
        auto guard = scenes_lock();
        return guard->windows["M1"].assign && guard->windows["M 2"].assign;
    });
    EXPECT_EQ(sent.wait().json, "null");
    ASSERT_TRUE(shown);
    r.h->shell().drain();
    EXPECT_TRUE(r.h->shell().visible("scene-0"));
    EXPECT_TRUE(r.h->shell().visible("scene-1"));
}

// A stop on the GTK thread while an apply has windows to show there: the apply holds no pass across
// a call to that thread, so the stop does not wait out the call's bound, and what the apply would show
// after it never reaches the stopped application.
TEST(ScenesView, AStopOnTheShellsThreadDoesNotWaitForAnApplysWindowCalls) {
    Scene1Rig r;
    r.h->shell().run_window_calls_on_main(true);
    std::optional<velorn::test::SentCall> sent;
    for (int attempt = 0; attempt < 20 && !sent; ++attempt) {
        cr::CapsRecord record;
        record.features[cr::CapKey::ScreenView] = cr::CapSupported{};
        session_ns::session_registry()->cache_local_record(record);
        r.h->shell().drain();  // nothing else waits on the GTK thread
        velorn::shell::InvokeCall call;
        call.command = "link_scene_apply";
        call.window_label = "main";
        call.body = R"({"id":2})";
        call.page_url = "velorn-app://localhost/index.html";
        call.headers = {{"origin", "velorn-app://localhost"}};
        auto apply = r.h->shell().begin(std::move(call));
        // The apply comes to the GTK thread, or a recheck of the probes refuses it first (as in apply()):
        // whichever happens, however long the machine takes.
        ASSERT_TRUE(wait_until([&] { return r.h->shell().posted_waiting() > 0 || apply.answered(); },
                               velorn::test::k_answer_limit));
        if (r.h->shell().posted_waiting() > 0) {
            sent.emplace(std::move(apply));
        } else {
            ASSERT_EQ(apply.wait().json, "\"view_probe_pending\"");
        }
    }
    ASSERT_TRUE(sent) << "the apply never came to the GTK thread";
    r.h->application().stop();
    EXPECT_EQ(r.h->shell().window_calls_unanswered(), 0u);
    r.h->shell().run_window_calls_on_main(false);
    (void)sent->wait();
    EXPECT_FALSE(r.h->shell().visible("scene-0")) << "the apply reached the stopped application";
}

json prewarm_config(bool with_third) {
    json scenes = {{{"id", 1}, {"hotkey", "Ctrl+Alt+Shift+1"}},
                   {{"id", 2},
                    {"hotkey", "Ctrl+Alt+Shift+2"},
                    {"screens", {{{"localMonitorId", "M1"}, {"deviceId", 900}, {"remoteMonitorId", "A"}}}}}};
    if (with_third) {
        scenes.push_back({{"id", 3},
                          {"hotkey", "Ctrl+Alt+Shift+3"},
                          {"screens", {{{"localMonitorId", "M 2"}, {"deviceId", 900}, {"remoteMonitorId", "B"}}}}});
    }
    return json{{"config", {{"scenes", scenes}, {"prewarm", true}}}};
}

// With prewarm on, each monitor a scene assigns has a hidden window, its page attached, before any
// switch; a switch assigns and shows it and builds nothing.
TEST(ScenesView, PrewarmOpensHiddenWindowsAheadAndSwitchesReuseThem) {
    Scene1Rig r;
    ASSERT_TRUE(r.h->call("link_scenes_set", prewarm_config(true).dump()).resolved);
    const auto first = r.spec("scene-0");
    const auto second = r.spec("scene-1");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->url, "velorn-app://localhost/scene-view?m=M1");
    EXPECT_EQ(second->url, "velorn-app://localhost/scene-view?m=M%202");
    EXPECT_FALSE(first->visible);
    EXPECT_FALSE(r.h->shell().visible("scene-0"));
    EXPECT_FALSE(r.h->shell().visible("scene-1"));
    const auto built = r.h->shell().window_specs().size();

    // The hidden page attaches; it shows nothing yet.
    auto page = open_frames("scene-1", "framesofthescene0001");
    const auto attached = r.h->call("link_scene_attach", R"({"frames":"framesofthescene0001"})", "scene-1");
    ASSERT_TRUE(attached.resolved) << attached.json;
    EXPECT_TRUE(json::parse(attached.json)["win"]["assign"].is_null());

    ASSERT_EQ(r.apply(2), "null");
    EXPECT_TRUE(r.h->shell().visible("scene-0"));
    EXPECT_FALSE(r.h->shell().visible("scene-1"));
    const Bytes for_b = {2, 1, 'B', 9, 9};
    scene_frames_fanout(900)(for_b);
    EXPECT_EQ(page->taken(), "") << "an unassigned window gets no frames";

    r.h->shell().clear_events();
    ASSERT_EQ(r.apply(3), "null");
    EXPECT_TRUE(r.h->shell().visible("scene-1"));
    EXPECT_EQ(r.h->shell().position("scene-1"), (std::pair{1920, 0}));
    EXPECT_EQ(r.h->shell().window_specs().size(), built) << "the switches built no window";
    {
        auto guard = scenes_lock();
        EXPECT_EQ(guard->windows["M 2"].label, "scene-1");
        ASSERT_TRUE(guard->windows["M 2"].assign);
        EXPECT_EQ(guard->windows["M 2"].assign->remote_monitor_id, "B");
    }
    bool told = false;
    for (const auto& e : r.h->shell().emitted_named("link:scene-win")) {
        if (e.window == "scene-1" && json::parse(e.payload)["assign"]["remoteMonitorId"] == "B") told = true;
    }
    EXPECT_TRUE(told) << "the page hears of its assignment";
    scene_frames_fanout(900)(for_b);
    EXPECT_EQ(page->taken(), std::string("\x03\x00\x00\x00\x04\x01" "B", 7) + std::string("\x05\x00\x00\x00", 4) +
                                 std::string(for_b.begin(), for_b.end()));
}

// [u32 length LE][bytes], as the frames channel carries a message.
std::string framed(const Bytes& m) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((m.size() >> (8 * i)) & 0xff);
    return out + std::string(m.begin(), m.end());
}

// A video frame message of monitor A: [1][flags][codec][n][monitor][w][h][timestamp][config length 0]
// and one byte of data, `tag`.
Bytes video_a(bool key, std::uint8_t tag) {
    Bytes m{1, static_cast<std::uint8_t>(key ? 1 : 0), 0, 1, 'A'};
    m.resize(m.size() + 14, 0);
    m.push_back(tag);
    return m;
}

// A window that starts showing a stream is handed, in order on its channel, the stream start, the
// stream's kept key frame and the frames after it, then the live frames; a window that keeps its
// stream gets only the live frames; a page that opens a new channel starts again.
TEST(ScenesView, AWindowThatStartsAStreamIsHandedItsKeptKeyFrameFirst) {
    Scene1Rig r;
    const json one = {{"localMonitorId", "M1"}, {"deviceId", 900}, {"remoteMonitorId", "A"}};
    const json two = {{"localMonitorId", "M 2"}, {"deviceId", 900}, {"remoteMonitorId", "A"}};
    const json config = {{"config",
                          {{"scenes",
                            {{{"id", 1}, {"hotkey", "Ctrl+Alt+Shift+1"}},
                             {{"id", 2}, {"hotkey", "Ctrl+Alt+Shift+2"}, {"screens", {one}}},
                             {{"id", 3}, {"hotkey", "Ctrl+Alt+Shift+3"}, {"screens", {one, two}}}}},
                           {"prewarm", true}}}};
    ASSERT_TRUE(r.h->call("link_scenes_set", config.dump()).resolved);
    std::string label_one, label_two;
    {
        auto guard = scenes_lock();
        label_one = guard->windows["M1"].label;
        label_two = guard->windows["M 2"].label;
    }
    auto first = open_frames(label_one, "framesofthescene0001");
    auto second = open_frames(label_two, "framesofthescene0002");
    ASSERT_TRUE(r.h->call("link_scene_attach", R"({"frames":"framesofthescene0001"})", label_one).resolved);
    ASSERT_TRUE(r.h->call("link_scene_attach", R"({"frames":"framesofthescene0002"})", label_two).resolved);

    const Bytes start = {4, 1, 'A'};
    const Bytes pointer = {2, 1, 'A', 0, 1, 0, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(r.apply(2), "null");
    auto fanout = scene_frames_fanout(900);
    for (const auto& m : {video_a(false, 1), video_a(true, 2), video_a(false, 3), pointer, video_a(false, 4)}) fanout(m);
    std::string live = framed(start);
    for (const auto& m : {video_a(false, 1), video_a(true, 2), video_a(false, 3), pointer, video_a(false, 4)}) live += framed(m);
    EXPECT_EQ(first->taken(), live) << "the shown window gets every frame as it comes";
    EXPECT_EQ(second->taken(), "") << "a window made ahead gets nothing while unassigned";

    // The switch: the window made ahead is handed the kept frames at once, before any new one comes.
    ASSERT_EQ(r.apply(3), "null");
    const std::string kept = framed(start) + framed(video_a(true, 2)) + framed(video_a(false, 3)) + framed(video_a(false, 4));
    EXPECT_EQ(second->taken(), kept);
    fanout(video_a(false, 5));
    EXPECT_EQ(second->taken(), kept + framed(video_a(false, 5)));
    EXPECT_EQ(first->taken(), live + framed(video_a(false, 5))) << "the kept window's stream goes on, not started again";

    // A page that opens another channel starts its stream again on it.
    auto again = open_frames(label_one, "framesofthescene0003");
    ASSERT_TRUE(r.h->call("link_scene_attach", R"({"frames":"framesofthescene0003"})", label_one).resolved);
    EXPECT_EQ(again->taken(), kept + framed(video_a(false, 5)));
}

// A window made ahead and never shown is cleared once no scene assigns its monitor.
TEST(ScenesView, AWindowMadeAheadIsClearedWhenNoSceneAssignsItsMonitor) {
    Scene1Rig r;
    ASSERT_TRUE(r.h->call("link_scenes_set", prewarm_config(true).dump()).resolved);
    ASSERT_TRUE(r.spec("scene-1"));
    ASSERT_TRUE(r.h->call("link_scenes_set", prewarm_config(false).dump()).resolved);
    auto guard = scenes_lock();
    ASSERT_TRUE(guard->windows.contains("M 2"));
    EXPECT_TRUE(guard->windows["M 2"].unassigned_since) << "cleared: its idle task hides and removes it";
    EXPECT_FALSE(guard->windows["M 2"].prewarmed);
    EXPECT_TRUE(guard->windows["M1"].prewarmed) << "scene 2 still assigns M1";
}

TEST(ScenesView, NoWindowIsMadeAheadWithPrewarmOff) {
    Scene1Rig r;
    auto off = prewarm_config(true);
    off["config"]["prewarm"] = false;
    ASSERT_TRUE(r.h->call("link_scenes_set", off.dump()).resolved);
    EXPECT_EQ(r.h->shell().window_specs().size(), 1u) << "only the main window";
}

TEST(ScenesView, InputIsForwardedAndReleasedAfterTheOut) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    ASSERT_TRUE(wait_until([] {
        auto guard = scenes_lock();
        return guard->windows["M1"].state == "live";
    }));
    ASSERT_TRUE(wait_until([&] {
        auto v = view::view_registry_get(900);
        if (!v) return false;
        std::lock_guard lock(v->mutex);
        return v->state.input_channel.has_value();
    }));
    auto sent = r.h->call("link_scene_input", R"({"events":[{"t":"enter","mods":0,"locks":0},{"t":"key","usage":4,"down":true}]})",
                          "scene-0");
    ASSERT_EQ(sent.json, "null");
    ASSERT_TRUE(wait_until([&] { return r.link->input_sent().size() >= 2; }));
    auto entry = scene_input_entry(900);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->owner, "M1");

    // An out from the other window is ignored; from the owner it releases after 250 ms.
    EXPECT_EQ(r.h->call("link_scene_input", R"({"events":[{"t":"out"}]})", "scene-1").json, "null");
    EXPECT_EQ(r.h->call("link_scene_input", R"({"events":[{"t":"out"}]})", "scene-0").json, "null");
    ASSERT_TRUE(wait_until([&] { return has_leave(r.link->input_sent()); })) << "no leave 250 ms after the out";
    entry = scene_input_entry(900);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->entered);
    EXPECT_FALSE(entry->owner);
    // Unknown variants and out-of-range values are refused whole.
    EXPECT_NE(r.h->call("link_scene_input", R"({"events":[{"t":"abs","screen":1,"x":65536,"y":0}]})", "scene-0").json,
              "null");
    // Switching away ends the device's input record.
    ASSERT_EQ(r.apply(1), "null");
    EXPECT_FALSE(scene_input_entry(900));
    EXPECT_EQ(r.h->call("link_scene_input", R"({"events":[{"t":"key","usage":4,"down":false}]})", "scene-0").json,
              "\"not_viewing\"");
}

TEST(ScenesView, AMonitorRemovedWhileShowing) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    ASSERT_TRUE(r.spec("scene-1"));
    // "M 2" is unplugged; applying again keeps only what is still there.
    scenes_set_monitor_source([] {
        return std::vector<velorn::core::kvm::session::ScreenDto>{{"M1", "left", 0, 0, 1920, 1080, 1.0}};
    });
    ASSERT_EQ(r.apply(2), "null");
    {
        auto guard = scenes_lock();
        EXPECT_EQ(guard->monitors, (std::vector<std::string>{"M1"}));
    }
    // Scene 3 shows only on the missing monitor: nothing to show, the scene still becomes active.
    ASSERT_EQ(r.apply(3), "null");
    EXPECT_EQ(scenes_active_id(), 3u);
    {
        auto guard = scenes_lock();
        EXPECT_FALSE(guard->windows["M1"].assign);
    }
}

TEST(ScenesView, TheEmergencyStopFromAViewerWindowReturnsToTheHomeScene) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    ASSERT_TRUE(wait_until([&] {
        auto v = view::view_registry_get(900);
        if (!v) return false;
        std::lock_guard lock(v->mutex);
        return v->state.input_channel.has_value();
    }));
    ASSERT_EQ(r.h->call("link_scene_input", R"({"events":[{"t":"enter","mods":0,"locks":0}]})", "scene-0").json, "null");
    ASSERT_TRUE(scene_input_entry(900));
    scene_frames_fanout(900)(video_a(true, 1));
    r.h->shell().clear_events();
    EXPECT_EQ(r.h->call("link_scene_local", R"({"action":"emergency"})", "scene-0").json, "null");
    EXPECT_EQ(scenes_active_id(), 1u);
    EXPECT_FALSE(scenes_holds_device(900));
    EXPECT_FALSE(scene_input_entry(900));
    const auto run = r.h->shell().emitted_named("link:scenes");
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run.front().payload, R"({"active":1,"held":[],"suspended":[]})");
    // A viewer window still open forwards nothing after the stop, whatever view of the device is up.
    const auto sent_before = r.link->input_sent().size();
    EXPECT_EQ(r.h->call("link_scene_input", R"({"events":[{"t":"enter","mods":0,"locks":0},{"t":"key","usage":4,"down":true}]})",
                        "scene-0").json,
              "\"not_viewing\"");
    EXPECT_EQ(r.link->input_sent().size(), sent_before);
    EXPECT_FALSE(scene_input_entry(900));

    // Shown again, the window starts with nothing kept from before the stop.
    ASSERT_EQ(r.apply(2), "null");
    auto page = open_frames("scene-0", "framesafterthestop1");
    ASSERT_TRUE(r.h->call("link_scene_attach", R"({"frames":"framesafterthestop1"})", "scene-0").resolved);
    EXPECT_EQ(page->taken(), framed({4, 1, 'A'}));
}

// The chord's emergency stop runs as a task of its own and may come after the scenes' stop: it still
// drops what they hold, and reaches the application no more.
TEST(ScenesView, TheEmergencyStopAfterTheScenesStopReachesNoWindow) {
    Scene1Rig r;
    ASSERT_EQ(r.apply(2), "null");
    ASSERT_TRUE(scenes_holds_device(900));
    r.h->application().stop();
    r.h->shell().clear_events();
    velorn::app::link::emergency::link_emergency_stop_all(r.h->app(), "chord");
    EXPECT_EQ(scenes_active_id(), 1u);
    EXPECT_FALSE(scenes_holds_device(900));
    EXPECT_TRUE(r.h->shell().emitted_named("link:scenes").empty()) << "a scenes event after the stop";
}

// A device whose view waits for a capability change (up to 30 s a wait) ends its task at the stop.
TEST(ScenesView, TheStopEndsADeviceTasksWaitForACapabilityChange) {
    Scene1Rig r;
    {
        std::lock_guard lock(r.link->mutex);
        r.link->screen_refusal = "screen_source_off";
    }
    auto refused = [&] {
        std::lock_guard lock(r.link->mutex);
        return r.link->screen_refused;
    };
    ASSERT_EQ(r.apply(2), "null");
    // Each change looked at is refused the same way: the wait doubles, from 5 s to 30 s. A raise that
    // comes while the task is between a refusal and its next wait is lost, so the test raises again
    // until the count moves; one that comes just after a refusal may wake that wait too, so the count
    // can run past what was asked for: from the fourth on the task waits 20 s or more.
    for (int n = 1; n <= 4; ++n) {
        ASSERT_TRUE(wait_until([&] {
            if (refused() >= n) return true;
            scenes_wake_raise();
            return false;
        })) << n;
    }
    auto task_runs = [] {
        auto guard = scenes_lock();
        auto it = guard->held.find(900);
        return it != guard->held.end() && it->second.task;
    };
    ASSERT_TRUE(wait_until([&] { return task_runs() && refused() >= 4; })) << refused();
    r.h->application().stop();
    EXPECT_TRUE(wait_until([&] { return !task_runs(); })) << "the device task waits on past the stop";
}

TEST(ScenesView, ADeviceThatCannotShowScreensRefusesScenesWithDevices) {
    Scene1Rig r;
    struct Case {
        std::optional<cr::Cap> cap;
        const char* answer;
    };
    const Case cases[] = {
        {std::nullopt, "\"not_in_build\""},
        {cr::CapUnsupported{{"no_decoder", {}}, std::nullopt}, "\"no_decoder\""},
        {cr::CapDisabled{}, "\"disabled_by_user\""},
    };
    for (const auto& c : cases) {
        cr::CapsRecord record;
        if (c.cap) record.features[cr::CapKey::ScreenView] = *c.cap;
        session_ns::session_registry()->cache_local_record(record);
        EXPECT_EQ(r.h->call("link_scene_apply", R"({"id":2})").json, c.answer);
        EXPECT_EQ(scenes_active_id(), 1u);
        EXPECT_EQ(r.h->call("link_scene_apply", R"({"id":1})").json, "null") << "the home scene shows nothing";
    }
    EXPECT_TRUE(r.h->shell().window_specs().size() == 1u) << "only the main window";
}

}  // namespace scenes_view_test
