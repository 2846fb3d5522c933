// The software H.264 encoder of sending tracks on libx264: its fastest preset tuned for no latency
// (one picture in, one picture out, slices on threads), Constrained Baseline at the level the picture
// needs (never over the offered one),
// constant bitrate with a VBV from the rate the stack sets, key frames only when asked.

#if !defined(DCHECK_ALWAYS_ON) || defined(NDEBUG)
#error "tg_owt headers need DCHECK_ALWAYS_ON and no NDEBUG (see CMakeLists.txt here)"
#endif

#include "core/src/link/rtc/x264_encoder.hpp"

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_encoder.h"
#include "core/src/base/log.hpp"
#include "core/src/link/rtc/h264_output.hpp"
#include "core/src/link/rtc/h264_slices.hpp"
#include "modules/video_coding/include/video_codec_interface.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace velorn::core::link::rtc::detail {
namespace {

inline constexpr log::Target k_log{"core::link::media_tx"};

void x264_log(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_WARNING) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // Its warnings (a picture over the VBV, a level exceeded) come with pictures: not for the log.
    if (level == X264_LOG_ERROR) {
        k_log.warn("link medya: x264: {}", line);
    } else {
        k_log.debug("link medya: x264: {}", line);
    }
}

class X264Encoder : public ::webrtc::VideoEncoder {
  public:
    X264Encoder(int max_level_idc, std::uint8_t constraints) : m_max_level(max_level_idc), m_constraints(constraints) {}
    ~X264Encoder() override { Release(); }

    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings& settings) override {
        Release();
        // 4:2:0 needs even sides; an odd picture goes to the fall-back encoder.
        if (!codec || codec->width < 2 || codec->height < 2 || codec->maxFramerate == 0 || codec->width % 2 != 0 ||
            codec->height % 2 != 0) {
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        m_width = codec->width;
        m_height = codec->height;
        x264_param_t& p = m_param;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return WEBRTC_VIDEO_CODEC_ERROR;
        p.pf_log = x264_log;
        p.i_log_level = X264_LOG_WARNING;
        p.i_width = m_width;
        p.i_height = m_height;
        p.i_csp = X264_CSP_NV12;
        p.i_threads = static_cast<int>(h264_slice_threads(static_cast<std::uint32_t>(m_width), static_cast<std::uint32_t>(m_height),
                                                          static_cast<unsigned>(std::max(settings.number_of_cores, 1))));
        p.b_sliced_threads = 1;
        // Constant frame rate: with timestamps instead x264 holds each picture back until the next.
        p.b_vfr_input = 0;
        p.i_fps_num = codec->maxFramerate;
        p.i_fps_den = 1;
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;
        p.i_level_idc = -1;  // the lowest that covers the size and rate, at most m_max_level (below)
        p.b_annexb = 1;
        p.b_repeat_headers = 1;  // parameter sets before every key frame
        p.b_aud = 0;
        // The pictures are BT.709 studio range (the capture's conversion): said so in the SPS, so that
        // a decoder does not take BT.601 for pictures below HD sizes.
        p.vui.i_colorprim = 1;
        p.vui.i_transfer = 1;
        p.vui.i_colmatrix = 1;
        p.vui.b_fullrange = 0;
        p.rc.i_rc_method = X264_RC_ABR;
        m_fps = static_cast<double>(codec->maxFramerate);
        m_target_bps = static_cast<std::int64_t>(codec->startBitrate) * 1000;
        set_rate_fields();
        if (x264_param_apply_profile(&p, "baseline") < 0) return WEBRTC_VIDEO_CODEC_ERROR;
        m_encoder = x264_encoder_open(&p);
        if (m_encoder) {
            x264_param_t chosen;
            x264_encoder_parameters(m_encoder, &chosen);
            if (chosen.i_level_idc > m_max_level) {
                x264_encoder_close(m_encoder);
                p.i_level_idc = m_max_level;
                m_encoder = x264_encoder_open(&p);
            }
        }
        if (!m_encoder) {
            k_log.warn("link medya: x264 başlatılamadı ({}x{})", m_width, m_height);
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        m_key_next = true;
        m_pts = 0;
        k_log.info("link medya: x264 {}x{}@{} ({} iş parçacığı)", m_width, m_height, codec->maxFramerate, p.i_threads);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override {
        m_callback = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Release() override {
        if (m_encoder) {
            x264_encoder_close(m_encoder);
            m_encoder = nullptr;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
        if (!m_encoder || !m_callback) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        if (!h264_picture_wanted(types, m_target_bps, m_key_next)) return WEBRTC_VIDEO_CODEC_OK;
        x264_picture_t in;
        x264_picture_init(&in);
        if (!input_planes(*frame.video_frame_buffer(), in.img)) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        in.i_type = m_key_next ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = m_pts++;
        x264_picture_t out;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(m_encoder, &nals, &count, &in, &out);
        m_i420 = nullptr;
        if (size < 0) {
            k_log.warn("link medya: x264 kareyi kodlayamadı");
            Release();
            return WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE;
        }
        if (size == 0 || count <= 0) return WEBRTC_VIDEO_CODEC_OK;
        m_key_next = false;

        // The NAL units lie back to back from the first one: one Annex B access unit.
        auto buffer = ::webrtc::EncodedImageBuffer::Create(nals[0].p_payload, static_cast<std::size_t>(size));
        for (int n = 0; n < count; ++n) {
            if (nals[n].i_type == NAL_SPS) mark_constraints(buffer->data() + (nals[n].p_payload - nals[0].p_payload), nals[n].i_payload);
        }
        deliver_h264(*m_callback, frame, std::move(buffer), m_width, m_height, out.b_keyframe != 0);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void SetRates(const RateControlParameters& parameters) override {
        if (!m_encoder) return;
        m_target_bps = static_cast<std::int64_t>(parameters.bitrate.get_sum_bps());
        if (parameters.framerate_fps >= 1.0) m_fps = parameters.framerate_fps;
        if (m_target_bps <= 0) return;
        set_rate_fields();
        if (x264_encoder_reconfig(m_encoder, &m_param) < 0) k_log.warn("link medya: x264 yeni hızı almadı");
    }

    EncoderInfo GetEncoderInfo() const override { return software_h264_info("x264"); }

  private:
    // x264 keeps the frame rate it opened with (a new one does not take), so the rate it is given is
    // scaled by how far the pictures' real rate is from that one: its budget per picture is then the
    // target's. The VBV holds half a second of the target.
    void set_rate_fields() {
        const double opened_fps = static_cast<double>(m_param.i_fps_num) / std::max<std::uint32_t>(m_param.i_fps_den, 1);
        const double scale = opened_fps / std::clamp(m_fps, 1.0, opened_fps);
        const auto kbps = std::max<std::int64_t>(1, m_target_bps / 1000);
        const auto scaled = static_cast<int>(std::min<double>(static_cast<double>(kbps) * scale, 2'000'000.0));
        m_param.rc.i_bitrate = scaled;
        m_param.rc.i_vbv_max_bitrate = scaled;
        m_param.rc.i_vbv_buffer_size = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(kbps / 2, 1), 2'000'000));
    }

    // The SPS says the constraint flags of the negotiated profile-level-id (x264 leaves out
    // constraint_set2, which a Constrained Baseline stream meets).
    void mark_constraints(std::uint8_t* nal, int size) const {
        const int start = size > 3 && nal[2] == 1 ? 3 : 4;
        if (size < start + 3 || nal[start + 1] != 0x42) return;
        nal[start + 2] = static_cast<std::uint8_t>(nal[start + 2] | m_constraints);
    }

    bool input_planes(::webrtc::VideoFrameBuffer& buffer, x264_image_t& img) {
        if (buffer.width() != m_width || buffer.height() != m_height) return false;
        if (buffer.type() == ::webrtc::VideoFrameBuffer::Type::kNV12) {
            const auto* nv12 = buffer.GetNV12();
            img.i_csp = X264_CSP_NV12;
            img.i_plane = 2;
            img.plane[0] = const_cast<std::uint8_t*>(nv12->DataY());
            img.i_stride[0] = nv12->StrideY();
            img.plane[1] = const_cast<std::uint8_t*>(nv12->DataUV());
            img.i_stride[1] = nv12->StrideUV();
            return true;
        }
        m_i420 = buffer.ToI420();
        if (!m_i420 || m_i420->width() != m_width || m_i420->height() != m_height) return false;
        img.i_csp = X264_CSP_I420;
        img.i_plane = 3;
        img.plane[0] = const_cast<std::uint8_t*>(m_i420->DataY());
        img.plane[1] = const_cast<std::uint8_t*>(m_i420->DataU());
        img.plane[2] = const_cast<std::uint8_t*>(m_i420->DataV());
        img.i_stride[0] = m_i420->StrideY();
        img.i_stride[1] = m_i420->StrideU();
        img.i_stride[2] = m_i420->StrideV();
        return true;
    }

    int m_max_level;
    std::uint8_t m_constraints;
    x264_param_t m_param{};
    x264_t* m_encoder = nullptr;
    ::webrtc::EncodedImageCallback* m_callback = nullptr;
    int m_width = 0;
    int m_height = 0;
    double m_fps = 30;
    std::int64_t m_target_bps = 0;
    std::int64_t m_pts = 0;
    bool m_key_next = true;
    ::rtc::scoped_refptr<::webrtc::I420BufferInterface> m_i420;
};

}  // namespace

std::unique_ptr<::webrtc::VideoEncoder> make_x264_encoder(int max_level_idc, std::uint8_t constraints) {
    return std::make_unique<X264Encoder>(max_level_idc, constraints);
}

}  // namespace velorn::core::link::rtc::detail
