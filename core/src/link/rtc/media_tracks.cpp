#include "core/src/link/rtc/media_tracks.hpp"

namespace velorn::core::link::rtc::detail {
namespace {

// The video source of a sending track. Frames are pushed by the media sender; until it does, the
// track is negotiated and sends nothing.
class PushedVideoSource : public ::rtc::AdaptedVideoTrackSource {
  public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return true; }
    absl::optional<bool> needs_denoising() const override { return false; }
};

}  // namespace

Result<void> add_sending_track(::webrtc::PeerConnectionFactoryInterface& factory,
                               ::webrtc::PeerConnectionInterface& pc, TrackKind kind,
                               const std::string& track_id) {
    ::rtc::scoped_refptr<::webrtc::MediaStreamTrackInterface> track;
    ::cricket::MediaType media = ::cricket::MEDIA_TYPE_VIDEO;
    std::string_view codec = "H264";
    if (kind == TrackKind::Video) {
        auto source = ::rtc::make_ref_counted<PushedVideoSource>();
        track = factory.CreateVideoTrack(track_id, source.get());
    } else {
        media = ::cricket::MEDIA_TYPE_AUDIO;
        codec = "opus";
        auto source = factory.CreateAudioSource(::cricket::AudioOptions());
        track = factory.CreateAudioTrack(track_id, source.get());
    }
    if (!track) return fail("rtc_track", "cannot create the track");

    ::webrtc::RtpTransceiverInit init;
    init.direction = ::webrtc::RtpTransceiverDirection::kSendRecv;
    init.stream_ids = {"velorn"};
    auto added = pc.AddTransceiver(track, init);
    if (!added.ok()) return fail("rtc_track", added.error().message());

    std::vector<::webrtc::RtpCodecCapability> codecs;
    for (const auto& c : factory.GetRtpSenderCapabilities(media).codecs) {
        if (c.name == codec) codecs.push_back(c);
    }
    if (codecs.empty()) return fail("rtc_track", fmt::format("{} is not in this build", codec));
    auto set = added.value()->SetCodecPreferences(codecs);
    if (!set.ok()) return fail("rtc_track", set.message());
    return {};
}

}  // namespace velorn::core::link::rtc::detail
