#include "app/src/link/media/view/track_hook.hpp"

#include "app/src/link/media/view/video_receive.hpp"
#include "app/src/link/media/view/registry.hpp"

namespace velorn::app::link::media::view {
namespace {

namespace media_rx = core::link::media_rx;

class TrackReceiver final : public media_rx::RemoteVideoReceiver {
  public:
    explicit TrackReceiver(std::shared_ptr<ViewTrackReceiver> receiver) : m_receiver(std::move(receiver)) {}
    bool on_frame(const media_rx::RemoteVideoFrame& frame) override {
        VideoFrame f;
        f.data = frame.data;
        f.timestamp_us = frame.timestamp_us > 0 ? static_cast<std::uint64_t>(frame.timestamp_us) : 0;
        f.width = frame.width;
        f.height = frame.height;
        f.key_frame = frame.key_frame;
        f.codec = frame.codec == media_rx::RemoteCodec::Vp8 ? FrameCodec::Vp8 : FrameCodec::H264;
        f.codec_unsupported = frame.codec == media_rx::RemoteCodec::Other;
        return m_receiver->on_frame(f);
    }

  private:
    const std::shared_ptr<ViewTrackReceiver> m_receiver;
};

class TrackHook final : public media_rx::RemoteVideoHook {
  public:
    std::shared_ptr<media_rx::RemoteVideoReceiver> on_track(std::int64_t peer_device, std::string_view key,
                                                            std::function<void()> request_key_frame) override {
        auto session = view_registry_get(peer_device);
        if (!session) return nullptr;
        auto receiver = view_on_remote_track(session, key, std::move(request_key_frame));
        if (!receiver) return nullptr;
        return std::make_shared<TrackReceiver>(std::move(receiver));
    }
};

}  // namespace

std::shared_ptr<media_rx::RemoteVideoHook> view_track_hook() { return std::make_shared<TrackHook>(); }

}  // namespace velorn::app::link::media::view
