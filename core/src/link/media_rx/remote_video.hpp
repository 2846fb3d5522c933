#pragma once
// Received video of a link: each remote video track the peer sends is offered to the installed hook
// (the remote view) under its track key, and its access units go to the receiver the hook gave. The
// core knows no viewer; the application installs one hook for the process.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::core::link::media_rx {

enum class RemoteCodec { H264, Vp8, Other };

// One access unit of a remote video track, undecoded (H.264 in Annex B form, or one VP8 frame).
struct RemoteVideoFrame {
    std::vector<std::uint8_t> data;
    bool key_frame = false;
    std::uint32_t width = 0, height = 0;  // 0 when the stack does not know them
    std::int64_t timestamp_us = 0;
    RemoteCodec codec = RemoteCodec::H264;
    std::string codec_name;  // lower-case MIME type of an Other codec ("video/vp9")
};

class RemoteVideoReceiver {
  public:
    virtual ~RemoteVideoReceiver() = default;
    // One frame at a time per track, on the stack's receive thread. False: this receiver wants no more
    // (its view is gone); the next frame asks the hook again.
    virtual bool on_frame(const RemoteVideoFrame& frame) = 0;
};

class RemoteVideoHook {
  public:
    virtual ~RemoteVideoHook() = default;
    // A remote track of the peer device under its key ("video:<monitor id>"); none when nothing here
    // shows it. `request_key_frame` asks the peer's sender for a key frame; any thread.
    virtual std::shared_ptr<RemoteVideoReceiver> on_track(std::int64_t peer_device, std::string_view key,
                                                          std::function<void()> request_key_frame) = 0;
};

// Installs the process-wide hook (replacing an earlier one); none removes it.
void link_set_remote_video_hook(std::shared_ptr<RemoteVideoHook> hook);
std::shared_ptr<RemoteVideoHook> link_remote_video_hook();

// The key a track id was sent under: the sender names a key's later tracks "key~1", "key~2"...
std::string remote_track_key(std::string_view track_id);

// The received tracks of one peer connection and their receivers. on_track and on_frame may come from
// different threads; the receivers are called without the lock held.
class RemoteVideoRouter {
  public:
    // `request_key_frame` asks for a key frame of a track id.
    RemoteVideoRouter(std::int64_t peer_device, std::function<void(const std::string& track_id)> request_key_frame);

    // A new remote video track: offered to the hook at once.
    void on_track(const std::string& track_id);
    // The peer no longer sends the track: its receiver is let go.
    void on_track_ended(const std::string& track_id);
    // A frame of a track; a track without a receiver (no view when it came, or its view ended) is
    // offered to the hook again first.
    void on_frame(const std::string& track_id, const RemoteVideoFrame& frame);

  private:
    std::shared_ptr<RemoteVideoReceiver> bind(const std::string& track_id);

    const std::int64_t m_peer_device;
    const std::function<void(const std::string&)> m_request_key_frame;
    std::mutex m_mutex;  // guards m_receivers
    std::map<std::string, std::shared_ptr<RemoteVideoReceiver>> m_receivers;
};

}  // namespace velorn::core::link::media_rx
