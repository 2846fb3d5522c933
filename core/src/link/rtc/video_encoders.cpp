// Video encoders of sending tracks: VA-API hardware first, then x264 (x264_encoder), with OpenH264
// (openh264_encoder) as the last software fall-back.

#if !defined(DCHECK_ALWAYS_ON) || defined(NDEBUG)
#error "tg_owt headers need DCHECK_ALWAYS_ON and no NDEBUG (see CMakeLists.txt here)"
#endif

#include "core/src/link/rtc/video_encoders.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/strings/match.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "api/video_codecs/video_encoder_software_fallback_wrapper.h"
#include "core/src/base/log.hpp"
#include "core/src/link/rtc/h264_output.hpp"
#include "core/src/link/rtc/hardware_encoder.hpp"
#include "core/src/link/rtc/key_frame_floor.hpp"
#include "core/src/link/rtc/openh264_encoder.hpp"
#include "core/src/link/rtc/x264_encoder.hpp"
#include "media/base/media_constants.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/codecs/vp8/include/vp8.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "third_party/libyuv/include/libyuv/planar_functions.h"

namespace velorn::core::link::rtc::detail {
namespace {

inline constexpr log::Target k_log{"core::link::media_tx"};

// H.264 on a VA-API render node through libavcodec. Any failure records the node as failed and
// answers "fall back to software", which makes the wrapper switch to software for good.
class VaapiH264Encoder : public ::webrtc::VideoEncoder {
  public:
    explicit VaapiH264Encoder(std::string node) : m_node(std::move(node)) {}
    ~VaapiH264Encoder() override { Release(); }

    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings&) override {
        Release();
        if (!codec || codec->width < 2 || codec->height < 2) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        if (hardware_encoder_blocked(m_node)) return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
        m_width = codec->width & ~1;
        m_height = codec->height & ~1;
        m_fps = codec->maxFramerate > 0 ? codec->maxFramerate : 30;
        if (int rc = av_hwdevice_ctx_create(&m_device, AV_HWDEVICE_TYPE_VAAPI, m_node.c_str(), nullptr, 0); rc < 0) {
            return failed("device", rc);
        }
        const AVCodec* h264 = avcodec_find_encoder_by_name("h264_vaapi");
        if (!h264) return failed("h264_vaapi", AVERROR_ENCODER_NOT_FOUND);
        m_frames = av_hwframe_ctx_alloc(m_device);
        if (!m_frames) return failed("frames", AVERROR(ENOMEM));
        auto* frames = reinterpret_cast<AVHWFramesContext*>(m_frames->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = m_width;
        frames->height = m_height;
        frames->initial_pool_size = 4;
        if (int rc = av_hwframe_ctx_init(m_frames); rc < 0) return failed("frames", rc);

        m_ctx = avcodec_alloc_context3(h264);
        if (!m_ctx) return failed("context", AVERROR(ENOMEM));
        m_ctx->width = m_width;
        m_ctx->height = m_height;
        m_ctx->time_base = AVRational{1, 90'000};
        m_ctx->framerate = AVRational{static_cast<int>(m_fps), 1};
        m_ctx->pix_fmt = AV_PIX_FMT_VAAPI;
        m_ctx->hw_frames_ctx = av_buffer_ref(m_frames);
        m_ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
        m_ctx->level = 52;
        m_ctx->max_b_frames = 0;
        m_ctx->gop_size = static_cast<int>(m_fps * 30);
        m_ctx->bit_rate = std::int64_t{codec->startBitrate} * 1000;
        m_ctx->rc_max_rate = m_ctx->bit_rate;
        av_opt_set(m_ctx->priv_data, "rc_mode", "CBR", 0);
        av_opt_set_int(m_ctx->priv_data, "async_depth", 1, 0);
        if (int rc = avcodec_open2(m_ctx, h264, nullptr); rc < 0) return failed("open", rc);
        m_sw = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_sw || !m_packet) return failed("frames", AVERROR(ENOMEM));
        m_sw->format = AV_PIX_FMT_NV12;
        m_sw->width = m_width;
        m_sw->height = m_height;
        if (int rc = av_frame_get_buffer(m_sw, 0); rc < 0) return failed("frames", rc);
        k_log.info("link medya: donanım kodlayıcı {} ({}x{}@{})", m_node, m_width, m_height, m_fps);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override {
        m_callback = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Release() override {
        if (m_ctx) avcodec_free_context(&m_ctx);
        if (m_frames) av_buffer_unref(&m_frames);
        if (m_device) av_buffer_unref(&m_device);
        if (m_sw) av_frame_free(&m_sw);
        if (m_packet) av_packet_free(&m_packet);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
        if (!m_ctx || !m_callback) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        auto input = frame.video_frame_buffer();
        if (!input || input->width() < m_width || input->height() < m_height) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        ::rtc::scoped_refptr<::webrtc::I420BufferInterface> i420;
        if (input->type() != ::webrtc::VideoFrameBuffer::Type::kNV12) {
            i420 = input->ToI420();
            if (!i420) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        if (int rc = av_frame_make_writable(m_sw); rc < 0) return failed("frames", rc);
        if (i420) {
            copy_to_nv12(*i420);
        } else {
            // The track's own NV12 pictures go over as they are.
            const auto* nv12 = input->GetNV12();
            ::libyuv::NV12Copy(nv12->DataY(), nv12->StrideY(), nv12->DataUV(), nv12->StrideUV(), m_sw->data[0], m_sw->linesize[0],
                               m_sw->data[1], m_sw->linesize[1], m_width, m_height);
        }

        AVFrame* hw = av_frame_alloc();
        if (!hw) return failed("frames", AVERROR(ENOMEM));
        int rc = av_hwframe_get_buffer(m_frames, hw, 0);
        if (rc >= 0) rc = av_hwframe_transfer_data(hw, m_sw, 0);
        if (rc < 0) {
            av_frame_free(&hw);
            return failed("upload", rc);
        }
        bool key = false;
        for (auto t : types ? *types : std::vector<::webrtc::VideoFrameType>{}) {
            key = key || t == ::webrtc::VideoFrameType::kVideoFrameKey;
        }
        hw->pts = frame.timestamp();
        hw->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        rc = avcodec_send_frame(m_ctx, hw);
        av_frame_free(&hw);
        if (rc < 0) return failed("encode", rc);
        while ((rc = avcodec_receive_packet(m_ctx, m_packet)) >= 0) {
            deliver(frame);
            av_packet_unref(m_packet);
        }
        if (rc != AVERROR(EAGAIN)) return failed("encode", rc);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void SetRates(const RateControlParameters& parameters) override {
        if (!m_ctx) return;
        // VA-API takes a new rate at the next frame it is handed.
        m_ctx->bit_rate = parameters.bitrate.get_sum_bps();
        m_ctx->rc_max_rate = m_ctx->bit_rate;
    }

    EncoderInfo GetEncoderInfo() const override {
        EncoderInfo info;
        info.implementation_name = "h264_vaapi";
        info.is_hardware_accelerated = true;
        info.supports_native_handle = false;
        info.has_trusted_rate_controller = true;
        return info;
    }

  private:
    int failed(std::string_view step, int rc) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof text);
        k_log.warn("link medya: donanım kodlayıcı {} ({}): {}", m_node, step, text);
        hardware_encoder_failed(m_node);
        Release();
        return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
    }

    void copy_to_nv12(const ::webrtc::I420BufferInterface& in) {
        for (int y = 0; y < m_height; ++y) {
            std::memcpy(m_sw->data[0] + y * m_sw->linesize[0], in.DataY() + y * in.StrideY(), m_width);
        }
        for (int y = 0; y < m_height / 2; ++y) {
            std::uint8_t* uv = m_sw->data[1] + y * m_sw->linesize[1];
            const std::uint8_t* u = in.DataU() + y * in.StrideU();
            const std::uint8_t* v = in.DataV() + y * in.StrideV();
            for (int x = 0; x < m_width / 2; ++x) {
                uv[2 * x] = u[x];
                uv[2 * x + 1] = v[x];
            }
        }
    }

    void deliver(const ::webrtc::VideoFrame& frame) {
        deliver_h264(*m_callback, frame, ::webrtc::EncodedImageBuffer::Create(m_packet->data, m_packet->size), m_width,
                     m_height, (m_packet->flags & AV_PKT_FLAG_KEY) != 0);
    }

    std::string m_node;
    ::webrtc::EncodedImageCallback* m_callback = nullptr;
    AVBufferRef* m_device = nullptr;
    AVBufferRef* m_frames = nullptr;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_sw = nullptr;
    AVPacket* m_packet = nullptr;
    int m_width = 0;
    int m_height = 0;
    std::uint32_t m_fps = 30;
};

::webrtc::SdpVideoFormat screen_h264_format() {
    return ::webrtc::CreateH264Format(::webrtc::H264Profile::kProfileConstrainedBaseline,
                                      ::webrtc::H264Level::kLevel5_2, "1");
}

// The stack's decoders, with the screen's H.264 format first: a receiving side declares level 5.2,
// which its decoder handles, so that both ends agree on the format the sender encodes.
class ScreenDecoderFactory : public ::webrtc::VideoDecoderFactory {
  public:
    ScreenDecoderFactory() : m_inner(::webrtc::CreateBuiltinVideoDecoderFactory()) {}

    std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        auto formats = m_inner->GetSupportedFormats();
        if (::webrtc::H264Encoder::IsSupported()) formats.insert(formats.begin(), screen_h264_format());
        return formats;
    }

    std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat& format) override {
        return m_inner->CreateVideoDecoder(format);
    }

  private:
    std::unique_ptr<::webrtc::VideoDecoderFactory> m_inner;
};

// An encoder that hands every call to the one it wraps; the wrappers below change a call or two.
class ForwardingEncoder : public ::webrtc::VideoEncoder {
  public:
    explicit ForwardingEncoder(std::unique_ptr<::webrtc::VideoEncoder> inner) : m_inner(std::move(inner)) {}

    void SetFecControllerOverride(::webrtc::FecControllerOverride* o) override { m_inner->SetFecControllerOverride(o); }
    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings& settings) override {
        return m_inner->InitEncode(codec, settings);
    }
    int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* c) override {
        return m_inner->RegisterEncodeCompleteCallback(c);
    }
    int32_t Release() override { return m_inner->Release(); }
    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
        return m_inner->Encode(frame, types);
    }
    void SetRates(const RateControlParameters& p) override { m_inner->SetRates(p); }
    void OnPacketLossRateUpdate(float rate) override { m_inner->OnPacketLossRateUpdate(rate); }
    void OnRttUpdate(int64_t rtt_ms) override { m_inner->OnRttUpdate(rtt_ms); }
    void OnLossNotification(const LossNotification& n) override { m_inner->OnLossNotification(n); }
    EncoderInfo GetEncoderInfo() const override { return m_inner->GetEncoderInfo(); }

  protected:
    std::unique_ptr<::webrtc::VideoEncoder> m_inner;
};

// The stack's VP8 encoder on one thread. libvpx's rows wait for each other spinning, so its threads
// burn CPU in proportion to their number: at 1080p a picture took about 40 ms of CPU on one thread,
// 57 ms on two and a second on the eight it takes with more than eight cores, and no faster.
class OneThreadVp8Encoder final : public ForwardingEncoder {
  public:
    OneThreadVp8Encoder() : ForwardingEncoder(::webrtc::VP8Encoder::Create()) {}

    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings& settings) override {
        return m_inner->InitEncode(codec, Settings(settings.capabilities, 1, settings.max_payload_size));
    }
};

// A track's encoder under the key frame floor: forced key frames at most one per gap, a request in
// the gap merged into the next allowed one.
class KeyFrameFloorEncoder final : public ForwardingEncoder {
  public:
    explicit KeyFrameFloorEncoder(std::unique_ptr<::webrtc::VideoEncoder> inner) : ForwardingEncoder(std::move(inner)) {}

    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings& settings) override {
        m_floor.reset();
        return m_inner->InitEncode(codec, settings);
    }
    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
        bool asked = false;
        if (types)
            for (auto t : *types) asked = asked || t == ::webrtc::VideoFrameType::kVideoFrameKey;
        const bool key = m_floor.key_now(asked, KeyFrameFloor::Clock::now());
        if (!types || (asked == key && !types->empty())) return m_inner->Encode(frame, types);
        std::vector<::webrtc::VideoFrameType> held(
            std::max<std::size_t>(types->size(), 1),
            key ? ::webrtc::VideoFrameType::kVideoFrameKey : ::webrtc::VideoFrameType::kVideoFrameDelta);
        return m_inner->Encode(frame, &held);
    }

  private:
    KeyFrameFloor m_floor;
};

class ScreenEncoderFactory : public ::webrtc::VideoEncoderFactory {
  public:
    explicit ScreenEncoderFactory(std::string node) : m_node(std::move(node)) {}

    // VP8 is offered only for a track its producer switched (media_sender_rtc.cpp sets the preferences).
    std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        std::vector<::webrtc::SdpVideoFormat> formats;
        if (::webrtc::H264Encoder::IsSupported()) formats.push_back(screen_h264_format());
        formats.emplace_back(::cricket::kVp8CodecName);
        return formats;
    }

    std::unique_ptr<::webrtc::VideoEncoder> CreateVideoEncoder(const ::webrtc::SdpVideoFormat& format) override {
        return std::make_unique<KeyFrameFloorEncoder>(encoder_for(format));
    }

  private:
    std::unique_ptr<::webrtc::VideoEncoder> encoder_for(const ::webrtc::SdpVideoFormat& format) {
        if (absl::EqualsIgnoreCase(format.name, ::cricket::kVp8CodecName))
            return std::make_unique<OneThreadVp8Encoder>();
        auto software = ::webrtc::CreateVideoEncoderSoftwareFallbackWrapper(make_openh264_encoder(), x264_for(format), false);
        if (m_node.empty() || hardware_encoder_blocked(m_node)) return software;
        return ::webrtc::CreateVideoEncoderSoftwareFallbackWrapper(std::move(software),
                                                                   std::make_unique<VaapiH264Encoder>(m_node), false);
    }

    // x264 up to the level the track is offered under (as OpenH264, it does not go by a lower level in
    // the answer), with the negotiated constraint flags (Constrained Baseline: 42e0).
    static std::unique_ptr<::webrtc::VideoEncoder> x264_for(const ::webrtc::SdpVideoFormat& format) {
        const auto offered = ::webrtc::ParseSdpForH264ProfileLevelId(screen_h264_format().parameters);
        const int level = offered ? static_cast<int>(offered->level) : 52;
        std::uint8_t constraints = 0xe0;
        if (auto id = ::webrtc::ParseSdpForH264ProfileLevelId(format.parameters)) {
            constraints = id->profile == ::webrtc::H264Profile::kProfileConstrainedBaseline ? 0xe0 : 0;
        }
        return make_x264_encoder(level, constraints);
    }

    std::string m_node;
};

}  // namespace

std::unique_ptr<::webrtc::VideoDecoderFactory> make_video_decoder_factory() {
    return std::make_unique<ScreenDecoderFactory>();
}

std::unique_ptr<::webrtc::VideoEncoderFactory> make_video_encoder_factory(std::string render_node) {
    return std::make_unique<ScreenEncoderFactory>(std::move(render_node));
}

}  // namespace velorn::core::link::rtc::detail
