#include "app/src/link/media/view/screen_channel.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/link/media/screen/cursor_records.hpp"
#include "app/src/link/media/screen/records.hpp"
#include "app/src/link/media/view/input_task.hpp"
#include "app/src/link/media/view/screen_states.hpp"
#include "app/src/link/media/view/video_receive.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::link::media::view {
namespace {

namespace session_ns = core::link::session;
namespace chan = core::link::chan;
constexpr std::uint8_t k_codec_records = 1;
// The view asks for 60 frames a second in H.264 (codecs bit 0) and takes VP8 too (bit 4): the page's
// decoder takes it with the base plugins.
constexpr std::uint8_t k_view_fps = 60;
constexpr std::uint8_t k_view_codecs = screen::k_codec_bit_h264 | screen::k_codec_bit_vp8;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

boost::asio::awaitable<void> end_view(std::weak_ptr<ViewSession> weak, std::string reason) {
    if (auto s = weak.lock()) view_stop(*s, reason);
    co_return;
}

std::string cap_reason_text(const core::link::caps_registry::Cap& cap) {
    if (auto* u = std::get_if<core::link::caps_registry::CapUnsupported>(&cap)) return u->reason.code;
    if (auto* p = std::get_if<core::link::caps_registry::CapNeedsPermission>(&cap)) return p->reason.code;
    return "error";
}

class ScreenHandler final : public session_ns::ChanHandler {
  public:
    explicit ScreenHandler(std::weak_ptr<ViewSession> session) : m_session(std::move(session)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session_ns::ChanKind::Screen); }

    void on_open(const session_ns::ChanContext& context) override {
        auto s = m_session.lock();
        if (!s) return;
        auto sink = context.sink;
        const auto channel = context.channel;
        std::lock_guard lock(s->mutex);
        s->state.screen_channel_id = channel;
        s->state.screen_channel = [sink, channel](const std::vector<std::string>& monitors, std::uint16_t w,
                                                  std::uint16_t h) {
            const std::vector<core::link::frame::LinkRecord> records = {
                screen::screen_open_record(screen::ScreenOpen{monitors, w, h, k_view_fps, k_view_codecs})};
            return sink->send(channel, k_codec_records, core::link::frame::link_records_write(records)).has_value();
        };
    }

    chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        auto s = m_session.lock();
        if (!s || codec != k_codec_records) return {};
        auto records = core::link::frame::link_record_read(body);
        if (!records) return std::unexpected(records.error());
        for (const auto& r : *records) {
            if (r.kind == screen::k_cursor_pos_kind || r.kind == screen::k_cursor_shape_kind) {
                view_cursor_to_frames(*s, r);
            } else if (r.kind == screen::k_screen_state) {
                auto state = screen::screen_state_read(r.payload);
                if (!state) continue;
                if (state->code == screen::k_state_running) view_request_keyframe(*s, state->monitor, false);
                view_on_sender_state(*s, state->monitor, state->code);
                view_on_screen_state(s, std::move(state->monitor), state->code);
            } else if (r.kind == screen::k_screen_monitors) {
                if (auto monitors = screen::screen_monitors_read(r.payload)) view_on_peer_monitors(*s, std::move(*monitors));
            }
        }
        return {};
    }

    void on_close(const session_ns::CloseCause& cause) override {
        auto s = m_session.lock();
        using K = session_ns::CloseCause::Kind;
        // The view's own stop has marked it stopped before it closed the channel; any other close, this
        // side's end of the whole link session among them, ends the view, which would stay in the table
        // on a dead link otherwise and take the next start as its own.
        if (!s || s->stopped) return;
        std::string reason = "peer_offline";
        switch (cause.kind) {
            case K::Failed:
                if (cause.cap) {
                    s->emit(k_event_fail, view_event_fail("screen_send", s->device(), FailSide::Remote,
                                                          core::link::caps_registry::cap_to_json_value(*cause.cap)));
                    reason = cap_reason_text(*cause.cap);
                } else {
                    reason = "error";
                }
                break;
            case K::Peer: reason = view_fail_reason(cause.code); break;
            case K::Emergency: reason = "emergency"; break;
            case K::SessionEnded: reason = cause.text.empty() ? "peer_offline" : cause.text; break;
            default: break;
        }
        {
            std::lock_guard lock(s->mutex);
            if (s->state.screen_opening) {
                s->state.screen_closed_opening = std::move(reason);
                return;
            }
        }
        core::ctx::core_spawn(end_view(m_session, std::move(reason)));
    }

  private:
    std::weak_ptr<ViewSession> m_session;
};

class CursorHandler final : public session_ns::ChanHandler {
  public:
    explicit CursorHandler(std::weak_ptr<ViewSession> session) : m_session(std::move(session)) {}
    std::uint8_t kind() const override { return static_cast<std::uint8_t>(session_ns::ChanKind::Cursor); }
    void on_open(const session_ns::ChanContext& context) override {
        if (auto s = m_session.lock()) {
            std::lock_guard lock(s->mutex);
            s->state.cursor_channel_id = context.channel;
        }
    }
    chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        auto s = m_session.lock();
        if (!s || codec != k_codec_records) return {};
        auto records = core::link::frame::link_record_read(body);
        if (!records) return std::unexpected(records.error());
        for (const auto& r : *records) view_cursor_to_frames(*s, r);
        return {};
    }
    void on_close(const session_ns::CloseCause& cause) override {
        auto s = m_session.lock();
        if (!s || s->stopped || cause.kind == session_ns::CloseCause::Kind::Local) return;
        {
            std::lock_guard lock(s->mutex);
            s->state.cursor_channel_id.reset();
        }
        s->emit(k_event_view, view_event_cursor(s->device(), false));
    }

  private:
    std::weak_ptr<ViewSession> m_session;
};

}  // namespace

void view_cursor_to_frames(ViewSession& session, const core::link::frame::LinkRecord& record) {
    std::vector<std::uint8_t> msg;
    if (auto pos = screen::cursor_pos_read(record)) {
        std::string monitor;
        {
            std::lock_guard lock(session.mutex);
            const auto& requested = session.state.requested;
            if (pos->monitor >= requested.size()) return;
            monitor = requested[pos->monitor];
        }
        const auto n = std::min<std::size_t>(monitor.size(), 255);
        msg.push_back(2);
        msg.push_back(static_cast<std::uint8_t>(n));
        msg.insert(msg.end(), monitor.begin(), monitor.begin() + static_cast<std::ptrdiff_t>(n));
        put_le(msg, pos->x, 2);
        put_le(msg, pos->y, 2);
        msg.push_back(pos->visible);
        put_le(msg, pos->serial, 4);
    } else if (auto shape = screen::cursor_shape_read(record)) {
        if (shape->width > k_max_cursor_side || shape->height > k_max_cursor_side) return;
        msg.push_back(3);
        put_le(msg, shape->serial, 4);
        put_le(msg, shape->hot_x, 2);
        put_le(msg, shape->hot_y, 2);
        put_le(msg, shape->width, 2);
        put_le(msg, shape->height, 2);
        msg.insert(msg.end(), shape->pixels.begin(), shape->pixels.end());
    } else {
        return;
    }
    session.cursor_send(std::move(msg));
}

std::unique_ptr<session_ns::ChanHandler> view_screen_channel_handler(std::weak_ptr<ViewSession> session) {
    return std::make_unique<ScreenHandler>(std::move(session));
}

std::unique_ptr<session_ns::ChanHandler> view_cursor_channel_handler(std::weak_ptr<ViewSession> session) {
    return std::make_unique<CursorHandler>(std::move(session));
}

}  // namespace velorn::app::link::media::view
