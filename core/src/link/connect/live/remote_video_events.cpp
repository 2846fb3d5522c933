#include "core/src/link/connect/live/remote_video_events.hpp"

#include "core/src/link/media_rx/remote_video.hpp"

namespace velorn::core::link::connect {

void link_remote_video_events(rtc::PeerEvents& events, std::int64_t peer_device,
                              std::function<std::shared_ptr<rtc::PeerConnection>()> peer) {
    auto video = std::make_shared<media_rx::RemoteVideoRouter>(
        peer_device, [peer = std::move(peer)](const std::string& track_id) {
            if (auto pc = peer ? peer() : nullptr) pc->request_key_frame(track_id);
        });
    events.on_track = [video](rtc::RemoteTrack track) {
        if (track.kind == rtc::TrackKind::Video) video->on_track(track.track_id);
    };
    events.on_track_ended = [video](rtc::RemoteTrack track) {
        if (track.kind == rtc::TrackKind::Video) video->on_track_ended(track.track_id);
    };
    events.on_video_frame = [video](rtc::EncodedVideoFrame frame) {
        const auto codec = frame.codec == rtc::FrameCodec::H264  ? media_rx::RemoteCodec::H264
                           : frame.codec == rtc::FrameCodec::Vp8 ? media_rx::RemoteCodec::Vp8
                                                                 : media_rx::RemoteCodec::Other;
        const media_rx::RemoteVideoFrame out{std::move(frame.data),
                                             frame.key_frame,
                                             frame.width,
                                             frame.height,
                                             frame.render_time_us,
                                             codec,
                                             std::move(frame.codec_name)};
        video->on_frame(frame.track_id, out);
    };
}

}  // namespace velorn::core::link::connect
