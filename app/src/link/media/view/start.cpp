#include "app/src/link/media/view/start.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/droid/state.hpp"
#include "app/src/link/link_data_dir.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/screen/map/map_store.hpp"
#include "app/src/link/media/view/frame_channel.hpp"
#include "app/src/link/media/view/input_task.hpp"
#include "app/src/link/media/view/media.hpp"
#include "app/src/link/media/view/screen_channel.hpp"
#include "app/src/link/media/view/video_receive.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};
namespace session_ns = core::link::session;
using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using namespace std::chrono_literals;

awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

awaitable<Result<std::shared_ptr<session_ns::LinkHandle>>> view_wait_peer_online(std::int64_t device) {
    const auto since = std::chrono::steady_clock::now();
    const auto deadline = since + 15s;
    // A phone has no link until the companion dials its line; for any other device the request is
    // dropped by the companion's pass without a trace.
    auto droid = droid::droid_state();
    if (droid) droid::droid_phone_line_request(*droid, device);
    for (;;) {
        if (auto link = session_ns::live_session_for_device(*session_ns::session_registry(), device)) {
            if (link->state() == session_ns::SessionState::Ready) co_return link;
            if (link->state() == session_ns::SessionState::WsFallback) co_return fail("transport_too_weak");
        }
        // The line's own failure says why better than a wait run out would.
        if (droid)
            if (auto reason = droid::droid_device_lookup(*droid, device, since)) co_return fail(Error::message(*reason));
        if (std::chrono::steady_clock::now() >= deadline) co_return fail("peer_offline");
        co_await pause(200ms);
    }
}

namespace {

// 4 s after the start: a peer that reported no monitors while nothing was requested.
awaitable<void> no_monitors_check(std::weak_ptr<ViewSession> weak) {
    co_await pause(4s);
    auto s = weak.lock();
    if (!s || s->stopped) co_return;
    bool nothing = false;
    {
        std::lock_guard lock(s->mutex);
        nothing = s->state.peer_monitors.empty() && !s->state.screen_request_made;
    }
    if (nothing) s->emit(k_event_view, view_event_state(s->device(), "", k_state_no_monitors));
}

awaitable<void> picture_watchdog(std::weak_ptr<ViewSession> weak) {
    for (;;) {
        co_await pause(1s);
        auto s = weak.lock();
        if (!s || s->stopped) co_return;
        view_no_picture_check(*s);
        view_peer_monitors_tick(*s);
    }
}

// A channel that opened once the view had stopped: the stop did not see it, so it is not left open.
// One the stop took was closed by it.
bool opened_after_stop(ViewSession& s, std::uint8_t channel, std::optional<std::uint8_t> ViewState::*slot) {
    std::lock_guard lock(s.mutex);
    if (!s.stopped) return false;
    auto& held = s.state.*slot;
    if (!held || *held != channel) return false;
    held.reset();
    return true;
}

// A restarted view's cursor channel can reach the peer before the older view's close did: the peer,
// which takes two at once, refuses a third busy. A peer that could not make the stream of the
// channel's id refuses it "id"; the next open takes another id. Asked again a second later, a few
// times, while the view runs, so that the view still draws the peer's pointer.
constexpr int k_cursor_busy_retries = 5;

awaitable<void> cursor_task(std::weak_ptr<ViewSession> weak, std::shared_ptr<session_ns::LinkHandle> link) {
    for (int attempt = 0;; ++attempt) {
        auto opened = co_await link->open_channel(static_cast<std::uint8_t>(session_ns::ChanKind::Cursor),
                                                  std::string(), view_cursor_channel_handler(weak));
        auto s = weak.lock();
        if (!s) {
            if (opened) link->close_channel(opened->channel, 0);
            co_return;
        }
        if (opened) {
            if (opened_after_stop(*s, opened->channel, &ViewState::cursor_channel_id))
                link->close_channel(opened->channel, 0);
            co_return;
        }
        if (!session_ns::chan_refused_for_now(opened.error()) || s->stopped || attempt == k_cursor_busy_retries) {
            s->emit(k_event_view, view_event_cursor(s->device(), false));
            co_return;
        }
        k_log.info("link view: cihaz {} imleç kanalı şimdilik reddedildi ({}); 1 sn sonra yeniden isteniyor", s->device(),
                   opened.error().to_text());
        s.reset();
        co_await pause(1s);
        if (auto again = weak.lock(); !again || again->stopped) co_return;
    }
}

std::vector<std::string> map_selection(const std::optional<std::filesystem::path>& folder, std::int64_t device) {
    if (!folder) return {};
    return screen::map::screen_map_requested_monitors(screen::map::screen_map_load(*folder, device));
}

}  // namespace

awaitable<Result<void>> view_session_run(std::shared_ptr<session_ns::LinkHandle> link, std::vector<std::string> monitors,
                                         std::filesystem::path folder, FrameSink frames, EventSink events) {
    const auto device = link->peer().device_id;
    // A running view of the device is taken over only when it runs on this session: one on an older
    // session of the device (going away) is replaced, so the channels open on the session asked for.
    auto running = view_registry_get(device);
    if (running && running->link() && running->link() != link) running.reset();
    if (running) {
        running->set_frame_channel(std::move(frames));
        std::vector<std::string> chosen = monitors;
        {
            std::lock_guard lock(running->mutex);
            running->state.explicit_monitors =
                monitors.empty() ? std::nullopt : std::optional<std::vector<std::string>>(monitors);
            if (chosen.empty()) chosen = map_selection(running->data_dir(), device);
            if (chosen.empty()) chosen = running->state.requested;
        }
        view_request_monitors(*running, std::move(chosen), true);
        view_request_keyframe(*running, std::nullopt, false);
        co_return Result<void>{};
    }
    if (!link->media_sender()) co_return fail("transport_too_weak");

    ViewSession::Options o;
    o.device = device;
    o.events = std::move(events);
    o.data_dir = folder;
    o.link = link;
    auto session = std::make_shared<ViewSession>(std::move(o));
    session->set_frame_channel(std::move(frames));
    {
        const auto [w, h] = view_pending_size_take(device);
        std::lock_guard lock(session->mutex);
        session->state.view_width = w;
        session->state.view_height = h;
        if (!monitors.empty()) session->state.explicit_monitors = monitors;
    }
    if (auto older = view_table_insert(session)) view_stop(*older, std::nullopt);
    std::weak_ptr<ViewSession> weak = session;

    {
        std::lock_guard lock(session->mutex);
        session->state.screen_opening = true;
    }
    auto opened = co_await link->open_channel(static_cast<std::uint8_t>(session_ns::ChanKind::Screen), std::string(),
                                              view_screen_channel_handler(weak));
    std::optional<std::string> closed_opening;
    {
        std::lock_guard lock(session->mutex);
        session->state.screen_opening = false;
        closed_opening = std::exchange(session->state.screen_closed_opening, std::nullopt);
    }
    if (!opened || closed_opening) {
        const auto text = opened ? *closed_opening : view_open_error_text(opened.error());
        view_stop(*session, text);
        co_return fail(Error::message(text));
    }
    // Stopped while the peer answered: the start is over, its channel closed, nothing else opened.
    if (session->stopped) {
        if (opened_after_stop(*session, opened->channel, &ViewState::screen_channel_id))
            link->close_channel(opened->channel, 0);
        co_return Result<void>{};
    }
    if (monitors.empty()) monitors = map_selection(folder, device);
    if (!monitors.empty()) view_request_monitors(*session, std::move(monitors), false);

    core::ctx::core_spawn(cursor_task(weak, link));
    view_input_start(session);
    core::ctx::core_spawn(no_monitors_check(weak));
    core::ctx::core_spawn(picture_watchdog(weak));
    // A stop that raced with this start has its word last.
    media_on_view(device, true);
    if (session->stopped) media_on_view(device, false);
    k_log.info("link view: cihaz {} görünümü başladı", device);
    co_return Result<void>{};
}

namespace {

awaitable<CommandResult> view_start_command(CommandContext& ctx, std::int64_t device, std::vector<std::string> monitors,
                                            std::string frames) {
    if (!ctx.from_main()) co_return fail("forbidden");
    if (monitors.size() > k_max_view_monitors ||
        std::ranges::any_of(monitors, [](const std::string& m) { return m.size() > 128; })) {
        co_return fail("bad_monitors");
    }
    // The frame channel must be one this window opened; it is taken now, so no other call can use it.
    // A device the scenes show is theirs; its state is loaded first so a start-up race cannot slip by.
    scenes::scenes_snapshot(&ctx.app()).unlock();
    if (scenes::scenes_holds_device(device)) co_return fail("scene_active");
    auto sink = frame_channel_take(ctx.window_label(), frames);
    if (!sink) co_return fail("bad_frames");
    auto link = co_await view_wait_peer_online(device);
    if (!link) co_return std::unexpected(link.error());
    auto* app = &ctx.app();
    EventSink events = [app](std::string_view event, const nlohmann::ordered_json& payload) {
        app->emit_all(event, payload);
    };
    auto folder = VL_CO_TRY(link_data_dir(ctx.app()));
    auto ran = co_await view_session_run(*link, std::move(monitors), std::move(folder), std::move(*sink),
                                         std::move(events));
    if (!ran) co_return std::unexpected(ran.error());
    co_return Reply();
}

}  // namespace

namespace {

// The refusal reasons the page has a text for; any other reason shows as "error".
bool view_shown_reason(std::string_view reason) {
    static constexpr std::string_view k_shown[] = {
        "peer_offline", "consent_timeout",    "consent_denied", "not_allowed", "peer_screen_unsupported",
        "busy",         "transport_too_weak", "emergency",      "not_granted", "key_changed"};
    return std::ranges::find(k_shown, reason) != std::end(k_shown);
}

// The screen service's reasons for a peer that cannot share its screen at all (no capture on its
// desktop, no display or monitor, no encoder), shown as "peer_screen_unsupported".
bool peer_cannot_share(std::string_view reason) {
    static constexpr std::string_view k_cannot[] = {
        "wayland_no_screen_capture", "no_display",   "display_gone",    "x11_no_shm",           "x11_no_damage",
        "x11_no_fixes",              "x11_no_randr", "x11_no_monitors", "linux_no_h264_encoder"};
    return std::ranges::find(k_cannot, reason) != std::end(k_cannot);
}

std::string view_cap_text(const std::string& reason) {
    if (view_shown_reason(reason)) return reason;
    if (peer_cannot_share(reason)) return "peer_screen_unsupported";
    return "error";
}

}  // namespace

std::string view_open_error_text(const core::link::chan::ChanError& error) {
    using K = core::link::chan::ChanError::Kind;
    switch (error.kind) {
        case K::Closed: return "peer_offline";
        case K::Timeout: return "consent_timeout";
        case K::Rejected: return view_fail_reason(error.code);
        case K::Cap: return view_cap_text(error.detail);
        case K::Text: return error.detail;
        default: return "error";
    }
}

void register_view_start_command(lib::CommandTable& table) {
    lib::add_async(table, "link_view_start", view_start_command, arg<std::int64_t>("deviceId"),
                   arg<std::vector<std::string>>("monitors"), arg<std::string>("frames"));
}

}  // namespace velorn::app::link::media::view
