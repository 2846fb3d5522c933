#include "app/src/link/media/view/control.hpp"

#include <algorithm>

#include "app/src/transfer/archive/utf8_text.hpp"
#include "app/src/link/media/screen/map/map_store.hpp"
#include "app/src/link/media/view/keyframe_floor.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};

bool lists_differ(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a != b; }

// Within a tenth of the larger of the two values.
bool close_enough(std::uint16_t old_side, std::uint16_t new_side) {
    const int diff = std::abs(int{old_side} - int{new_side});
    return diff * 10 <= std::max<int>(old_side, new_side);
}

}  // namespace

void view_request_monitors(ViewSession& session, std::vector<std::string> monitors, bool force) {
    std::optional<ScreenOpenSend> channel;
    std::uint16_t w = 0, h = 0;
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (!force && st.screen_request_made && !lists_differ(st.requested, monitors)) return;
        const auto now = session.clock().now();
        for (const auto& id : monitors) {
            if (force || std::ranges::find(st.requested, id) == st.requested.end()) {
                st.requested_at[id] = now;
                st.frames_seen.erase(id);
                st.last_frame_at.erase(id);
            }
        }
        auto listed = [&monitors](const std::string& id) { return std::ranges::find(monitors, id) != monitors.end(); };
        std::erase_if(st.requested_at, [&](const auto& kv) { return !listed(kv.first); });
        std::erase_if(st.frames_seen, [&](const auto& id) { return !listed(id); });
        std::erase_if(st.last_frame_at, [&](const auto& kv) { return !listed(kv.first); });
        std::erase_if(st.sender_states, [&](const auto& kv) { return !listed(kv.first); });
        std::erase_if(st.warned, [&](const auto& id) { return !listed(id); });
        std::erase_if(st.tracks, [&](const auto& kv) { return !listed(kv.first); });
        st.requested = monitors;
        st.screen_request_made = true;
        channel = st.screen_channel;
        w = st.view_width;
        h = st.view_height;
    }
    if (channel && !(*channel)(monitors, w, h)) k_log.warn("link view: ScreenOpen: {}", "send failed");
    session.emit(k_event_view, view_event_tracks(session.device(), monitors));
}

void view_request_keyframe(ViewSession& session, const std::optional<std::string>& monitor, bool force) {
    std::lock_guard lock(session.mutex);
    const auto now = session.clock().now();
    for (auto& [id, track] : session.state.tracks) {
        if (monitor && id != *monitor) continue;
        if (!force && track.last_request && now - *track.last_request < k_keyframe_spacing) continue;
        track.last_request = now;
        if (track.request_key_frame) track.request_key_frame();
    }
}

void view_request_keyframe_for(std::int64_t device, const std::optional<std::string>& monitor, bool force) {
    if (auto session = view_registry_get(device)) view_request_keyframe(*session, monitor, force);
}

void view_replay_pointer_for(std::int64_t device) {
    if (auto session = view_registry_get(device)) session->cursor_replay();
}

void view_set_size(std::int64_t device, std::uint32_t width, std::uint32_t height) {
    const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 65'535));
    const auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 65'535));
    auto session = view_registry_get(device);
    if (!session) {
        view_pending_size_put(device, w, h);
        return;
    }
    std::optional<std::vector<std::string>> repeat;
    {
        std::lock_guard lock(session->mutex);
        auto& st = session->state;
        const bool either_zero = (w == 0 && h == 0) || (st.view_width == 0 && st.view_height == 0);
        if (!either_zero && close_enough(st.view_width, w) && close_enough(st.view_height, h)) return;
        st.view_width = w;
        st.view_height = h;
        if (st.screen_request_made) repeat = st.requested;
    }
    if (!repeat) return;
    view_request_monitors(*session, std::move(*repeat), true);
    view_request_keyframe(*session, std::nullopt, false);
}

void view_set_monitors(std::int64_t device, const std::vector<std::string>& monitors) {
    auto session = view_registry_get(device);
    if (!session || monitors.empty()) return;
    bool changed = false;
    {
        std::lock_guard lock(session->mutex);
        session->state.explicit_monitors = monitors;
        changed = !session->state.screen_request_made || lists_differ(session->state.requested, monitors);
    }
    view_request_monitors(*session, monitors, false);
    // The same list asks for nothing new: a window that starts showing one of its streams asks for
    // its own key frame (or is handed one) by itself.
    if (changed) view_request_keyframe(*session, std::nullopt, false);
}

std::vector<std::string> view_monitors(std::int64_t device) {
    auto session = view_registry_get(device);
    if (!session) return {};
    std::lock_guard lock(session->mutex);
    return session->state.requested;
}

void view_apply_screen_map(std::int64_t device, const screen::map::ScreenMap& map) {
    auto session = view_registry_get(device);
    if (!session || session->stopped) return;
    {
        std::lock_guard lock(session->mutex);
        if (session->state.explicit_monitors) return;
    }
    session->emit(k_event_view, view_event_monitors(device, map));
    view_request_monitors(*session, screen::map::screen_map_requested_monitors(map), false);
}

namespace {

// Merges a list into the stored map (written only when the map changed), announces it and requests
// the explicit list or else the map's selection.
void take_peer_monitors(ViewSession& session, const std::vector<screen::map::PeerMonitor>& monitors) {
    std::optional<std::vector<std::string>> override_list;
    {
        std::lock_guard lock(session.mutex);
        override_list = session.state.explicit_monitors;
    }
    screen::map::ScreenMap map;
    if (session.data_dir()) {
        auto stored = screen::map::screen_map_update(*session.data_dir(), session.device(),
                                                     [&monitors](screen::map::ScreenMap& m) -> Result<bool> {
                                                         return screen::map::screen_map_merge_monitors(m, monitors);
                                                     });
        if (stored) {
            map = std::move(*stored);
        } else {
            k_log.warn("link view: eşleme kaydı: {}", stored.error().text());
            screen::map::screen_map_merge_monitors(map, monitors);
        }
    } else {
        screen::map::screen_map_merge_monitors(map, monitors);
    }
    session.emit(k_event_view, view_event_monitors(session.device(), map));
    view_request_monitors(session, override_list ? std::move(*override_list) : screen::map::screen_map_requested_monitors(map),
                          false);
}

// Under the view's lock: whether `monitors` is to be taken now. A list equal to the last one taken
// is dropped; one inside the spacing is held instead (replacing a held one).
bool peer_monitors_due_locked(ViewState& st, TimePoint now, std::vector<screen::map::PeerMonitor>& monitors) {
    if (st.peer_monitors_taken_at && monitors == st.peer_monitors) {
        st.peer_monitors_held.reset();
        return false;
    }
    if (st.peer_monitors_taken_at && now - *st.peer_monitors_taken_at < k_peer_monitors_spacing) {
        st.peer_monitors_held = std::move(monitors);
        return false;
    }
    st.peer_monitors_held.reset();
    st.peer_monitors_taken_at = now;
    st.peer_monitors = monitors;
    return true;
}

}  // namespace

void view_on_peer_monitors(ViewSession& session, std::vector<screen::map::PeerMonitor> monitors) {
    // Only ids a map can hold and the page can send back; names as well-formed text of bounded length.
    std::erase_if(monitors, [](const screen::map::PeerMonitor& m) {
        return m.id.empty() || m.id.size() > screen::map::k_max_monitor_id_bytes || !is_utf8(m.id);
    });
    for (auto& m : monitors) {
        if (!is_utf8(m.name)) m.name = transfer::archive::utf8_lossy(m.name);
        if (m.name.size() > screen::map::k_max_monitor_name_bytes)
            m.name = std::string(cut_to_bytes(m.name, screen::map::k_max_monitor_name_bytes));
    }
    if (monitors.size() > k_max_view_monitors) monitors.resize(k_max_view_monitors);
    {
        std::lock_guard lock(session.mutex);
        if (!peer_monitors_due_locked(session.state, session.clock().now(), monitors)) return;
    }
    take_peer_monitors(session, monitors);
}

void view_peer_monitors_tick(ViewSession& session) {
    std::vector<screen::map::PeerMonitor> monitors;
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (!st.peer_monitors_held) return;
        monitors = std::move(*st.peer_monitors_held);
        st.peer_monitors_held.reset();
        if (!peer_monitors_due_locked(st, session.clock().now(), monitors)) return;
    }
    take_peer_monitors(session, monitors);
}

}  // namespace velorn::app::link::media::view
