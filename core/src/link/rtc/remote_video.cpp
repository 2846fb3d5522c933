#include "core/src/link/rtc/remote_video.hpp"

#include <cctype>
#include <map>

#include "api/video_codecs/video_codec.h"

namespace velorn::core::link::rtc::detail {
namespace {

// Watched tracks by media SSRC; an entry whose track is gone is dropped when next looked at. SSRCs
// are random per stream: another peer's equal one would only cost a key frame asked for.
class StallRoutes {
  public:
    static StallRoutes& get() {
        static StallRoutes routes;
        return routes;
    }
    void set(std::uint32_t ssrc, std::weak_ptr<TrackStall> stall) {
        std::lock_guard lock(m_mutex);
        m_stalls[ssrc] = std::move(stall);
    }
    std::shared_ptr<TrackStall> find(std::uint32_t ssrc) {
        std::lock_guard lock(m_mutex);
        auto it = m_stalls.find(ssrc);
        if (it == m_stalls.end()) return nullptr;
        auto stall = it->second.lock();
        if (!stall) m_stalls.erase(it);
        return stall;
    }

  private:
    std::mutex m_mutex;
    std::map<std::uint32_t, std::weak_ptr<TrackStall>> m_stalls;  // m_mutex
};

}  // namespace

RemoteVideoSink::RemoteVideoSink(std::string track_id, ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface> source,
                                 std::function<void(EncodedVideoFrame)> handler, std::optional<std::uint32_t> ssrc)
    : m_track_id(std::move(track_id)), m_source(std::move(source)), m_handler(std::move(handler)) {
    if (ssrc) {
        m_stall = std::shared_ptr<TrackStall>(new TrackStall{{}, {}, m_track_id, m_source});
        StallRoutes::get().set(*ssrc, m_stall);
    }
    m_source->AddEncodedSink(this);
}

void remote_video_line_picture(std::uint32_t ssrc) {
    auto watch = StallRoutes::get().find(ssrc);
    if (!watch) return;
    {
        std::lock_guard lock(watch->mutex);
        if (!watch->stall.line_picture(ReceiveStall::Clock::now())) return;
    }
    k_log.info("link rtc: {}: görüntü takıldı (resimler geliyor, hiçbiri çözülemiyor) → anahtar kare isteniyor",
                     watch->track_id);
    watch->source->GenerateKeyFrame();
}

RemoteVideoSink::~RemoteVideoSink() { m_source->RemoveEncodedSink(this); }

void RemoteVideoSink::OnFrame(const ::webrtc::RecordableEncodedFrame& frame) {
    auto buffer = frame.encoded_buffer();
    if (m_stall) {
        std::lock_guard lock(m_stall->mutex);
        m_stall->stall.delivered(ReceiveStall::Clock::now());
    }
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

void attach_remote_video(PeerCore& peer, ::webrtc::MediaStreamTrackInterface* track, std::optional<std::uint32_t> ssrc) {
    if (!peer.video_frames || !track || track->kind() != ::webrtc::MediaStreamTrackInterface::kVideoKind) return;
    auto* video = static_cast<::webrtc::VideoTrackInterface*>(track);
    auto source = ::rtc::scoped_refptr<::webrtc::VideoTrackSourceInterface>(video->GetSource());
    if (!source || !source->SupportsEncodedOutput()) return;
    const auto id = track->id();
    std::erase_if(peer.video_sinks, [&id](const auto& s) { return s->track_id() == id; });
    peer.video_sinks.push_back(std::make_unique<RemoteVideoSink>(id, std::move(source), peer.video_frames, ssrc));
}

void detach_remote_video(PeerCore& peer, const std::string& track_id) {
    std::erase_if(peer.video_sinks, [&track_id](const auto& s) { return s->track_id() == track_id; });
}

}  // namespace velorn::core::link::rtc::detail
