#pragma once
// Received video tracks without decoding: an encoded sink on each remote video track's source hands
// every access unit to the peer's on_video_frame; key frames are asked for through the same source,
// also when the track stalls (receive_stall.hpp: its pictures end on the line, read from the stack's
// event log by SSRC, and none is handed over).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/link/rtc/internal.hpp"
#include "core/src/link/rtc/receive_stall.hpp"

namespace velorn::core::link::rtc::detail {

// The stall watch of one received track, reached by its media SSRC.
struct TrackStall {
    std::mutex mutex;
    ReceiveStall stall;  // mutex
    const std::string track_id;
    const ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source;
};

class RemoteVideoSink final : public ::rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame> {
  public:
    // rtc thread. Attaches itself to the track's source; `ssrc`: the track's media SSRC, when the
    // session description names it (else the track is not watched for stalls).
    RemoteVideoSink(std::string track_id, ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source,
                    std::function<void(EncodedVideoFrame)> handler, std::optional<std::uint32_t> ssrc = std::nullopt);
    // rtc thread. Detaches itself.
    ~RemoteVideoSink() override;

    // The stack's receive thread.
    void OnFrame(const ::webrtc::RecordableEncodedFrame& frame) override;

    const std::string& track_id() const { return m_track_id; }
    // rtc thread.
    void request_key_frame();

  private:
    const std::string m_track_id;
    ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> m_source;
    const std::function<void(EncodedVideoFrame)> m_handler;
    std::shared_ptr<TrackStall> m_stall;
};

// rtc thread (the stack's network thread): a received RTP packet of `ssrc` ended a picture (its
// marker bit, with a payload).
void remote_video_line_picture(std::uint32_t ssrc);

// rtc thread: attaches a sink to a remote video track when the peer wants its frames.
void attach_remote_video(PeerCore& peer, ::webrtc::MediaStreamTrackInterface* track,
                         std::optional<std::uint32_t> ssrc = std::nullopt);
// rtc thread: drops the sink of a remote video track.
void detach_remote_video(PeerCore& peer, const std::string& track_id);

}  // namespace velorn::core::link::rtc::detail
