#include "app/src/link/media/view/video_receive.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/src/link/media/view/keyframe_floor.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view_h264/frame_message.hpp"
#include "app/src/link/media/view_h264/vp8_frame.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};

nlohmann::ordered_json codec_unsupported_cap() {
    nlohmann::ordered_json reason;
    reason["code"] = "view_codec_unsupported";
    reason["params"] = nlohmann::ordered_json::object();
    nlohmann::ordered_json cap;
    cap["state"] = "unsupported";
    cap["reason"] = std::move(reason);
    return cap;
}

std::string elapsed_text(std::chrono::steady_clock::duration d) {
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string view_track_monitor(std::string_view key) {
    constexpr std::string_view prefix = "video:";
    if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
    return std::string(key);
}

ViewTrackReceiver::ViewTrackReceiver(std::weak_ptr<ViewSession> session, std::string monitor,
                                     std::shared_ptr<KeyFrameFloor> floor, std::uint64_t serial)
    : m_session(std::move(session)), m_monitor(std::move(monitor)), m_floor(std::move(floor)), m_serial(serial) {
    if (auto s = m_session.lock()) m_last_request = s->clock().now();
}

ViewTrackReceiver::~ViewTrackReceiver() { end(); }

bool ViewTrackReceiver::on_frame(const VideoFrame& frame) {
    auto session = m_session.lock();
    if (!session || session->stopped) return false;
    m_floor->due();  // a request kept by the floor goes out now that its 300 ms passed
    {
        std::lock_guard lock(session->mutex);
        const auto& requested = session->state.requested;
        if (std::ranges::find(requested, m_monitor) == requested.end()) return true;
    }
    if (frame.codec_unsupported) {
        if (!m_codec_failure_reported) {
            m_codec_failure_reported = true;
            session->emit(k_event_fail,
                          view_event_fail("screen_view", session->device(), FailSide::Local, codec_unsupported_cap()));
        }
        return true;
    }
    if (auto message = frame_message(frame)) {
        view_first_frame(*session, m_monitor);
        session->frames_send(std::move(*message));
        return true;
    }
    m_waiting_key = true;
    const auto now = session->clock().now();
    if (!m_last_request || now - *m_last_request >= k_keyframe_spacing) {
        m_last_request = now;
        m_floor->request();
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> ViewTrackReceiver::frame_message(const VideoFrame& frame) {
    // A track the sender switched to another codec starts again at a key frame of it.
    if (frame.codec != m_last_codec) {
        m_last_codec = frame.codec;
        m_waiting_key = true;
    }
    if (frame.codec == FrameCodec::Vp8) {
        const auto info = view_h264::vp8_frame_info(frame.data);
        if (!info || (m_waiting_key && !info->key_frame)) return std::nullopt;
        if (info->key_frame) {
            m_waiting_key = false;
            m_vp8_width = info->width;
            m_vp8_height = info->height;
        }
        return view_h264::view_vp8_frame_message(m_monitor, frame.data, info->key_frame, m_vp8_width,
                                                 m_vp8_height, frame.timestamp_us);
    }
    auto converted = view_h264::h264_access_unit(m_codec, frame.data, frame.key_frame);
    if (!converted || (m_waiting_key && !converted->key_frame)) return std::nullopt;
    if (converted->key_frame) m_waiting_key = false;
    const auto w = m_codec.sps_info_valid ? m_codec.width : frame.width;
    const auto h = m_codec.sps_info_valid ? m_codec.height : frame.height;
    return view_h264::view_frame_message(m_monitor, *converted, w, h, frame.timestamp_us);
}

void ViewTrackReceiver::end() {
    if (m_ended) return;
    m_ended = true;
    auto session = m_session.lock();
    if (!session) return;
    std::lock_guard lock(session->mutex);
    auto it = session->state.tracks.find(m_monitor);
    if (it != session->state.tracks.end() && it->second.serial == m_serial) session->state.tracks.erase(it);
}

std::shared_ptr<ViewTrackReceiver> view_on_remote_track(const std::shared_ptr<ViewSession>& session,
                                                        std::string_view key, std::function<void()> request_key_frame) {
    if (!session || session->stopped) return nullptr;
    auto monitor = view_track_monitor(key);
    auto floor = std::make_shared<KeyFrameFloor>(std::move(request_key_frame), session->clock());
    const std::function<void()> request = [floor] { floor->request(); };
    request();
    static std::atomic<std::uint64_t> serials{0};
    const auto serial = ++serials;
    {
        std::lock_guard lock(session->mutex);
        session->state.tracks[monitor] = ViewTrack{request, session->clock().now(), serial};
    }
    return std::make_shared<ViewTrackReceiver>(session, std::move(monitor), std::move(floor), serial);
}

void view_first_frame(ViewSession& session, const std::string& monitor) {
    bool first = false, warned = false;
    std::chrono::steady_clock::duration elapsed{};
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        const auto now = session.clock().now();
        first = st.frames_seen.insert(monitor).second;
        warned = st.warned.erase(monitor) > 0;
        auto& last = st.last_frame_at[monitor];
        if (first) {
            if (auto it = st.requested_at.find(monitor); it != st.requested_at.end()) elapsed = now - it->second;
        } else {
            elapsed = now - last;
        }
        last = now;
    }
    if (first) {
        k_log.info("link view: cihaz {} [{}] ilk çözülebilir kare ({} sonra)", session.device(), monitor,
                   elapsed_text(elapsed));
    } else if (warned) {
        k_log.info("link view: cihaz {} [{}] görüntü yeniden geldi ({} sonra)", session.device(), monitor,
                   elapsed_text(elapsed));
    }
    if (warned) session.emit(k_event_view, view_event_state(session.device(), monitor, k_state_picture));
}

void view_on_sender_state(ViewSession& session, const std::string& monitor, std::uint8_t code) {
    std::lock_guard lock(session.mutex);
    auto& st = session.state;
    // Only the monitors this view asked for: the sender names the monitor of each state, and one
    // naming others would otherwise grow the table for as long as the view runs.
    if (std::ranges::find(st.requested, monitor) == st.requested.end()) return;
    st.sender_states[monitor] = code;
    if (code != 0) return;
    if (auto it = st.last_frame_at.find(monitor); it != st.last_frame_at.end()) it->second = session.clock().now();
}

namespace {

// Whether the sender's pictures of a monitor that showed some stopped 8 s ago, with the sender not
// having said it cannot send them (view lock held).
bool pictures_stopped(const ViewState& st, const std::string& id, TimePoint now) {
    if (auto code = st.sender_states.find(id); code != st.sender_states.end() && code->second != 0) return false;
    auto last = st.last_frame_at.find(id);
    return last != st.last_frame_at.end() && now - last->second >= k_no_picture_after;
}

}  // namespace

std::vector<std::string> view_stale_monitors(ViewSession& session) {
    std::lock_guard lock(session.mutex);
    const auto now = session.clock().now();
    const auto& st = session.state;
    std::vector<std::string> stale;
    for (const auto& id : st.requested) {
        if (st.warned.contains(id)) continue;
        if (st.frames_seen.contains(id)) {
            if (pictures_stopped(st, id, now)) stale.push_back(id);
            continue;
        }
        auto at = st.requested_at.find(id);
        if (at != st.requested_at.end() && now - at->second >= k_no_picture_after) stale.push_back(id);
    }
    return stale;
}

void view_no_picture_check(ViewSession& session) {
    struct Report {
        std::string monitor;
        bool has_track = false;
        bool stopped = false;  // it had shown pictures
    };
    std::vector<Report> report;
    {
        const auto stale = view_stale_monitors(session);
        std::lock_guard lock(session.mutex);
        for (const auto& id : stale) {
            if (!session.state.warned.insert(id).second) continue;  // reported meanwhile
            report.push_back({id, session.state.tracks.contains(id), session.state.frames_seen.contains(id)});
        }
    }
    for (const auto& r : report) {
        k_log.warn("link view: cihaz {} [{}] {} sn içinde görüntü yok: {}", session.device(), r.monitor,
                   k_no_picture_after.count(),
                   r.stopped     ? "görüntü akışı durdu (kaynak yanıt vermiyor olabilir) → PLI yineleniyor"
                   : r.has_track ? "video izi var ama çözülebilir (anahtar) kare gelmedi → PLI yineleniyor"
                                 : "video izi hiç gelmedi (SDP müzakeresi / kaynak yakalama; kaynağın günlüğüne bakın)");
        if (r.has_track) view_request_keyframe(session, r.monitor, false);
        session.emit(k_event_view, view_event_state(session.device(), r.monitor, k_state_no_picture));
    }
}

}  // namespace velorn::app::link::media::view
