#pragma once
// The video half of a view: each remote track (one per requested monitor) delivers encoded access
// units; a receiver per track drops what cannot be shown, converts the rest into frame messages for
// the page and asks the sender for key frames when the page's decoder would otherwise stall. The
// picture check reports monitors that show nothing 8 s after their request, or whose pictures stopped
// for 8 s.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/view/keyframe_floor.hpp"
#include "app/src/link/media/view/session.hpp"
#include "app/src/link/media/view_h264/access_unit.hpp"

namespace velorn::app::link::media::view {

inline constexpr std::chrono::seconds k_no_picture_after{8};

enum class FrameCodec { H264, Vp8 };

// One encoded picture of a remote track (H.264 in Annex B form, or a VP8 frame), as the link's media
// side delivers it. codec_unsupported: another codec, which the page is not given.
struct VideoFrame {
    std::vector<std::uint8_t> data;
    FrameCodec codec = FrameCodec::H264;
    std::uint64_t timestamp_us = 0;
    std::uint32_t width = 0, height = 0;
    bool codec_unsupported = false;
    bool key_frame = false;
};

// The monitor a track key names: "video:" and the id, or the bare id.
std::string view_track_monitor(std::string_view key);

// One remote track's receive state. Frames come from one thread at a time (the track's delivery).
class ViewTrackReceiver {
  public:
    // `floor` is the track's key-frame requester, shared with its entry in the view.
    ViewTrackReceiver(std::weak_ptr<ViewSession> session, std::string monitor, std::shared_ptr<KeyFrameFloor> floor,
                      std::uint64_t serial);
    ~ViewTrackReceiver();  // ends the track (end())

    // False once the view is gone or stopped: the caller stops delivering.
    bool on_frame(const VideoFrame& frame);
    // The page's message for a frame; nothing while a key frame is awaited or the frame does not parse.
    std::optional<std::vector<std::uint8_t>> frame_message(const VideoFrame& frame);
    // The track ended: its entry leaves the view unless a newer track of the monitor replaced it.
    // Idempotent.
    void end();

    const std::string& monitor() const { return m_monitor; }

  private:
    std::weak_ptr<ViewSession> m_session;
    const std::string m_monitor;
    std::shared_ptr<KeyFrameFloor> m_floor;
    view_h264::H264TrackState m_codec;
    FrameCodec m_last_codec = FrameCodec::H264;
    std::uint32_t m_vp8_width = 0, m_vp8_height = 0;  // of the last VP8 key frame
    bool m_waiting_key = true;
    std::optional<TimePoint> m_last_request;
    bool m_codec_failure_reported = false;
    bool m_ended = false;
    const std::uint64_t m_serial;
};

// A new remote track for the view: registered under its monitor (replacing an older track of it),
// asked for a key frame at once; nothing when the view is stopped. The requester is given a 300 ms
// floor of its own here, so no caller of the view floods the peer.
std::shared_ptr<ViewTrackReceiver> view_on_remote_track(const std::shared_ptr<ViewSession>& session,
                                                        std::string_view key, std::function<void()> request_key_frame);

// A decodable frame of a monitor was shown: its picture clock starts again. The first since its
// request is logged; one after the monitor had been reported without picture is reported with state 0.
void view_first_frame(ViewSession& session, const std::string& monitor);

// The sender's ScreenState code of a monitor (0 running, 1 blocked, 4 not served): a monitor it
// reports blocked or not served is not taken for a stopped sender, and one that runs again has 8 s
// for its next picture.
void view_on_sender_state(ViewSession& session, const std::string& monitor, std::uint8_t code);

// Requested monitors, not yet reported, without a decodable frame 8 s after their request, or whose
// pictures stopped 8 s ago while the sender did not say why (a still screen is sent again every
// second, so this is a sender that stalled or went away): in request order. Takes the view's lock.
std::vector<std::string> view_stale_monitors(ViewSession& session);

// Run once a second while the view lives: reports each stale monitor once (state 6; again after its
// pictures came back and stopped again) and asks its track, if any, for a key frame.
void view_no_picture_check(ViewSession& session);

}  // namespace velorn::app::link::media::view
