#pragma once
// Received video tracks without decoding: an encoded sink on each remote video track's source hands
// every access unit to the peer's on_video_frame; key frames are asked for through the same source.

#include <memory>
#include <string>

#include "core/src/link/rtc/internal.hpp"

namespace velorn::core::link::rtc::detail {

class RemoteVideoSink final : public ::rtc::VideoSinkInterface<::webrtc::RecordableEncodedFrame> {
  public:
    // rtc thread. Attaches itself to the track's source.
    RemoteVideoSink(std::string track_id, ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source,
                    std::function<void(EncodedVideoFrame)> handler);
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
};

// rtc thread: attaches a sink to a remote video track when the peer wants its frames.
void attach_remote_video(PeerCore& peer, ::webrtc::MediaStreamTrackInterface* track);
// rtc thread: drops the sink of a remote video track.
void detach_remote_video(PeerCore& peer, const std::string& track_id);

}  // namespace velorn::core::link::rtc::detail
