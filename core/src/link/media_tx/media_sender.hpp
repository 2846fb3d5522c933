#pragma once
// The object through which media tracks are sent on a link. The WebRTC adapter implements it
// (rtc/media_sender_rtc.hpp); the link hands it out and tells it when a negotiation completed or the
// session closes. Screen pictures enter a video track as raw NV12; the stack encodes them (H.264, or
// VP8 once the producer switched the track).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::link::media_tx {

// What the peer's RTCP and the stack's estimates say about one sending track; all zero at first.
struct SendFeedback {
    std::uint64_t key_frame_requests = 0;  // PLI and FIR of the peer, plus one per completed negotiation
    std::uint32_t link_figure = 0;         // round trip of the selected candidate pair, in ms
    std::uint32_t remb_kbps = 0;           // the stack's estimate of the outgoing bandwidth
    std::uint16_t loss_permille = 0;       // the line's loss before recovery (retransmissions), at least the receiver report's
    bool operator==(const SendFeedback&) const = default;
};

// The codec a video track is sent with.
enum class VideoCodec : std::uint8_t { H264 = 0, Vp8 = 4 };

// How the track's encoder keeps up, from the stack's statistics (read with the feedback); all zero
// until the stack reported.
struct EncoderFigures {
    VideoCodec codec = VideoCodec::H264;
    bool software = false;     // a software H.264 encoder (x264 or OpenH264) runs the track
    bool cpu_limited = false;  // the stack lowers the picture rate because encoding takes too long
    double input_fps = 0;      // pictures the producer pushed per second
    double encoded_fps = 0;    // pictures the encoder produced per second
    double encode_ms = 0;      // mean encoding time per picture since the last reading
};

// One picture in tight NV12 (luma rows of `width` bytes, then interleaved Cb Cr rows), even sizes.
struct Nv12Picture {
    const std::uint8_t* data = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The producer's end of a video track. Any thread.
class VideoTrackInput {
  public:
    virtual ~VideoTrackInput() = default;
    // Hands one picture to the track's encoder (copied). False once the track is gone (removed, its
    // session closed, or the stack refused it): the producer stops. Pictures pushed before the stack
    // took the track are dropped silently.
    virtual bool push(const Nv12Picture& picture) = 0;
    // Like push(), without the copy: `fill` writes the tight NV12 picture of width x height (even,
    // width * height * 3 / 2 bytes) straight into memory the track hands to its encoder. `fill` runs
    // on the calling thread, and not at all while the stack has not taken the track yet.
    using Nv12Fill = std::function<void(std::span<std::uint8_t> nv12)>;
    virtual bool push_filled(std::uint32_t width, std::uint32_t height, const Nv12Fill& fill) {
        std::vector<std::uint8_t> picture(std::size_t{width} * height * 3 / 2);
        fill(picture);
        return push({picture.data(), width, height});
    }
    // The latest feedback and its version; the version grows with every published value (0: none yet).
    virtual SendFeedback feedback(std::uint64_t* version) const = 0;
    // Caps the track's encoder at `kbps` (the stack's own estimate may keep it lower). Never waits.
    virtual void set_max_bitrate(std::uint32_t kbps) { (void)kbps; }
    // The id the track has in the session description (the key, or the key, "~" and a number).
    virtual std::string track_id() const = 0;
    // The latest encoder figures (read when feedback() reads the statistics).
    virtual EncoderFigures encoder_figures() const { return {}; }
    // Sends the track with `codec` from the next negotiation on (the session renegotiates). False when
    // the track cannot (gone, or the codec is not in this build). Never waits.
    virtual bool use_codec(VideoCodec codec) { return codec == VideoCodec::H264; }
    // `listener` is called as soon as the peer asks for a key frame of the track (on the stack's
    // thread: it must only note it and return). The stack encodes its answer from the next picture
    // pushed, so a producer whose picture is still pushes it again at once. Replaces the last listener.
    virtual void on_key_frame_request(std::function<void()> listener) { (void)listener; }
};

class MediaSender {
  public:
    virtual ~MediaSender() = default;

    // Adds a video track under `key` ("video:<monitor id>"), replacing one under the same key.
    // Fails with "peer_offline" after stop() or when the peer connection is gone.
    virtual Result<std::shared_ptr<VideoTrackInput>> add_video_track(std::string key) {
        (void)key;
        return fail("not_in_build", "this link carries no media");
    }
    // Removes the track under `key`, if any; its input's push answers false from then on.
    virtual void remove_track(std::string_view key) { (void)key; }
    // Removes the track named `track_id` (a VideoTrackInput's track_id()) while it is still the one
    // under `key`: one added under the key since, which replaced it, stays. What a capture that ends
    // calls, since another screen channel's capture of the same monitor may have replaced its track.
    virtual void remove_track_of(std::string_view key, std::string_view track_id) {
        (void)track_id;
        remove_track(key);
    }

    // A negotiation of the session completed: its own offer's answer applied, or a peer's offer answered.
    virtual void renegotiated() {}
    // The session closes: every sending task ends. Called once per session.
    virtual void stop() {}
};

inline void media_tx_renegotiated(MediaSender& sender) { sender.renegotiated(); }
inline void media_tx_stop(MediaSender& sender) { sender.stop(); }

}  // namespace velorn::core::link::media_tx
