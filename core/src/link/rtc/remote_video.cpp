#include "core/src/link/rtc/remote_video.hpp"

#include <cctype>

#include "api/video_codecs/video_codec.h"

namespace velorn::core::link::rtc::detail {

RemoteVideoSink::RemoteVideoSink(std::string track_id, ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source,
                                 std::function<void(EncodedVideoFrame)> handler)
    : m_track_id(std::move(track_id)), m_source(std::move(source)), m_handler(std::move(handler)) {
    m_source->AddEncodedSink(this);
}

RemoteVideoSink::~RemoteVideoSink() { m_source->RemoveEncodedSink(this); }

void RemoteVideoSink::OnFrame(const ::webrtc::RecordableEncodedFrame& frame) {
    auto buffer = frame.encoded_buffer();
    if (!buffer || !m_handler) return;
    EncodedVideoFrame out;
    out.track_id = m_track_id;
    switch (frame.codec()) {
        case ::webrtc::kVideoCodecH264:
            out.codec = FrameCodec::H264;
            break;
        case ::webrtc::kVideoCodecVP8:
            out.codec = FrameCodec::Vp8;
            break;
        default: {
            out.codec = FrameCodec::Other;
            std::string name = ::webrtc::CodecTypeToPayloadString(frame.codec());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.codec_name = "video/" + name;
        }
    }
    out.data.assign(buffer->data(), buffer->data() + buffer->size());
    out.key_frame = frame.is_key_frame();
    out.width = frame.resolution().width;
    out.height = frame.resolution().height;
    out.render_time_us = frame.render_time().us();
    m_handler(std::move(out));
}

void RemoteVideoSink::request_key_frame() { m_source->GenerateKeyFrame(); }

void attach_remote_video(PeerCore& peer, ::webrtc::MediaStreamTrackInterface* track) {
    if (!peer.video_frames || !track || track->kind() != ::webrtc::MediaStreamTrackInterface::kVideoKind) return;
    auto* video = static_cast<::webrtc::VideoTrackInterface*>(track);
    auto source = ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface>(video->GetSource());
    if (!source || !source->SupportsEncodedOutput()) return;
    const auto id = track->id();
    std::erase_if(peer.video_sinks, [&id](const auto& s) { return s->track_id() == id; });
    peer.video_sinks.push_back(std::make_unique<RemoteVideoSink>(id, std::move(source), peer.video_frames));
}

void detach_remote_video(PeerCore& peer, const std::string& track_id) {
    std::erase_if(peer.video_sinks, [&track_id](const auto& s) { return s->track_id() == track_id; });
}

}  // namespace velorn::core::link::rtc::detail
