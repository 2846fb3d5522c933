#pragma once
// One encoded H.264 access unit (Annex B) handed to the stack, as every H.264 encoder here does it.
// Included only by the encoders' sources (it needs the stack's headers).

#include <cstdint>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace velorn::core::link::rtc::detail {

// Before a picture is encoded: a key frame asked for in `types` is remembered in `key_next`; false
// while the target bitrate is zero (the stream is paused, and the first picture after it is a key frame).
inline bool h264_picture_wanted(const std::vector<::webrtc::VideoFrameType>* types, std::int64_t target_bps, bool& key_next) {
    if (types) {
        for (auto t : *types) key_next = key_next || t == ::webrtc::VideoFrameType::kVideoFrameKey;
    }
    if (target_bps > 0) return true;
    key_next = true;
    return false;
}

// What a software H.264 encoder here says of itself: it takes the track's NV12 pictures as they are.
inline ::webrtc::VideoEncoder::EncoderInfo software_h264_info(const char* name) {
    ::webrtc::VideoEncoder::EncoderInfo info;
    info.implementation_name = name;
    info.is_hardware_accelerated = false;
    info.supports_native_handle = false;
    info.supports_simulcast = false;
    info.preferred_pixel_formats = {::webrtc::VideoFrameBuffer::Type::kNV12, ::webrtc::VideoFrameBuffer::Type::kI420};
    return info;
}

inline void deliver_h264(::webrtc::EncodedImageCallback& callback, const ::webrtc::VideoFrame& frame,
                         ::rtc::scoped_refptr<::webrtc::EncodedImageBuffer> data, int width, int height, bool key) {
    ::webrtc::EncodedImage image;
    image.SetEncodedData(std::move(data));
    image._encodedWidth = static_cast<std::uint32_t>(width);
    image._encodedHeight = static_cast<std::uint32_t>(height);
    image.SetTimestamp(frame.timestamp());
    image.ntp_time_ms_ = frame.ntp_time_ms();
    image.capture_time_ms_ = frame.render_time_ms();
    image.rotation_ = frame.rotation();
    image._frameType = key ? ::webrtc::VideoFrameType::kVideoFrameKey : ::webrtc::VideoFrameType::kVideoFrameDelta;
    ::webrtc::CodecSpecificInfo specific;
    specific.codecType = ::webrtc::kVideoCodecH264;
    specific.codecSpecific.H264.packetization_mode = ::webrtc::H264PacketizationMode::NonInterleaved;
    specific.codecSpecific.H264.temporal_idx = ::webrtc::kNoTemporalIdx;
    specific.codecSpecific.H264.base_layer_sync = false;
    specific.codecSpecific.H264.idr_frame = key;
    callback.OnEncodedImage(image, &specific);
}

}  // namespace velorn::core::link::rtc::detail
