// The software H.264 encoder of sending tracks: the stack's own OpenH264, driven here so that a large
// picture is encoded in slices on several threads (the stack's wrapper keeps OpenH264 on one thread).

#if !defined(DCHECK_ALWAYS_ON) || defined(NDEBUG)
#error "tg_owt headers need DCHECK_ALWAYS_ON and no NDEBUG (see CMakeLists.txt here)"
#endif

#include "core/src/link/rtc/openh264_encoder.hpp"

#include <algorithm>
#include <limits>
#include <thread>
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
#include "third_party/libyuv/include/libyuv/planar_functions.h"
#include "third_party/openh264/src/codec/api/svc/codec_api.h"
#include "third_party/openh264/src/codec/api/svc/codec_app_def.h"
#include "third_party/openh264/src/codec/api/svc/codec_def.h"

namespace velorn::core::link::rtc::detail {
namespace {

inline constexpr log::Target k_log{"core::link::media_tx"};

int clamp_bps(std::uint64_t bps) {
    return static_cast<int>(std::min<std::uint64_t>(bps, std::numeric_limits<int>::max()));
}

class OpenH264Encoder : public ::webrtc::VideoEncoder {
  public:
    ~OpenH264Encoder() override { Release(); }

    int InitEncode(const ::webrtc::VideoCodec* codec, const Settings& settings) override {
        Release();
        if (!codec || codec->width < 2 || codec->height < 2 || codec->maxFramerate == 0) {
            return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        }
        if (WelsCreateSVCEncoder(&m_encoder) != 0 || !m_encoder) {
            m_encoder = nullptr;
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        int trace = WELS_LOG_ERROR;
        m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        m_width = codec->width;
        m_height = codec->height;
        m_fps = static_cast<float>(codec->maxFramerate);
        m_threads = h264_slice_threads(static_cast<std::uint32_t>(m_width), static_cast<std::uint32_t>(m_height),
                                     static_cast<unsigned>(std::max(settings.number_of_cores, 1)));
        SEncParamExt p;
        m_encoder->GetDefaultParams(&p);
        // Screens too are encoded as real-time video: OpenH264's screen-content tools (scroll
        // detection and a feature search over every picture) took about a third of the sender's CPU
        // under motion, and the stream is the same Constrained Baseline either way.
        p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.iPicWidth = m_width;
        p.iPicHeight = m_height;
        p.iTargetBitrate = clamp_bps(std::uint64_t{codec->startBitrate} * 1000);
        p.iMaxBitrate = codec->maxBitrate > 0 ? clamp_bps(std::uint64_t{codec->maxBitrate} * 1000) : UNSPECIFIED_BIT_RATE;
        p.iRCMode = RC_BITRATE_MODE;
        p.fMaxFrameRate = m_fps;
        // A screen keeps every picture: under the bandwidth estimate's cap OpenH264 skipped about a
        // third of them (the rate control raises the quantiser instead; the stack's own frame dropper
        // still holds a lasting overshoot).
        p.bEnableFrameSkip = codec->GetFrameDropEnabled() && codec->mode != ::webrtc::VideoCodecMode::kScreensharing;
        p.uiIntraPeriod = 0;  // key frames only when asked
        const bool screen = codec->mode == ::webrtc::VideoCodecMode::kScreensharing;
        // A screen takes neither parameter-set listing nor these two analyses, nor the scene-change
        // detection that would add key frames nobody asked for.
        p.eSpsPpsIdStrategy = screen ? CONSTANT_ID : SPS_LISTING;
        p.bEnableAdaptiveQuant = !screen;
        p.bEnableBackgroundDetection = !screen;
        p.bEnableSceneChangeDetect = !screen;
        p.uiMaxNalSize = 0;
        p.iMultipleThreadIdc = static_cast<unsigned short>(m_threads);
        p.iEntropyCodingModeFlag = 0;  // CAVLC: Constrained Baseline
        p.iSpatialLayerNum = 1;
        p.iTemporalLayerNum = 1;
        auto& layer = p.sSpatialLayers[0];
        layer.iVideoWidth = m_width;
        layer.iVideoHeight = m_height;
        layer.fFrameRate = m_fps;
        layer.iSpatialBitrate = p.iTargetBitrate;
        layer.iMaxSpatialBitrate = p.iMaxBitrate;
        layer.uiProfileIdc = PRO_BASELINE;
        // One slice per thread: OpenH264 encodes the slices of a picture in parallel.
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = m_threads;
        if (m_encoder->InitializeExt(&p) != 0) {
            k_log.warn("link medya: OpenH264 başlatılamadı ({}x{})", m_width, m_height);
            Release();
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        int format = videoFormatI420;
        m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        m_target_bps = p.iTargetBitrate;
        m_key_next = true;
        k_log.info("link medya: OpenH264 {}x{}@{} ({} iş parçacığı)", m_width, m_height, m_fps, m_threads);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t RegisterEncodeCompleteCallback(::webrtc::EncodedImageCallback* callback) override {
        m_callback = callback;
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Release() override {
        if (m_encoder) {
            m_encoder->Uninitialize();
            WelsDestroySVCEncoder(m_encoder);
            m_encoder = nullptr;
        }
        return WEBRTC_VIDEO_CODEC_OK;
    }

    int32_t Encode(const ::webrtc::VideoFrame& frame, const std::vector<::webrtc::VideoFrameType>* types) override {
        if (!m_encoder || !m_callback) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
        if (!h264_picture_wanted(types, m_target_bps, m_key_next)) return WEBRTC_VIDEO_CODEC_OK;
        if (!input_planes(*frame.video_frame_buffer())) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        if (m_key_next) m_encoder->ForceIntraFrame(true);

        SSourcePicture picture = m_planes;
        picture.uiTimeStamp = frame.ntp_time_ms() > 0 ? frame.ntp_time_ms() : frame.render_time_ms();

        SFrameBSInfo info{};
        if (m_encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
            k_log.warn("link medya: OpenH264 kareyi kodlayamadı");
            return WEBRTC_VIDEO_CODEC_ERROR;
        }
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return WEBRTC_VIDEO_CODEC_OK;
        m_key_next = false;

        // The layers' NAL units, start codes included, back to back: one Annex B access unit.
        std::size_t size = 0;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const auto& layer = info.sLayerInfo[l];
            for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
        }
        auto buffer = ::webrtc::EncodedImageBuffer::Create(size);
        std::size_t at = 0;
        for (int l = 0; l < info.iLayerNum; ++l) {
            const auto& layer = info.sLayerInfo[l];
            std::size_t bytes = 0;
            for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(std::max(layer.pNalLengthInByte[n], 0));
            std::copy_n(layer.pBsBuf, bytes, buffer->data() + at);
            at += bytes;
        }

        deliver_h264(*m_callback, frame, std::move(buffer), m_width, m_height, info.eFrameType == videoFrameTypeIDR);
        return WEBRTC_VIDEO_CODEC_OK;
    }

    void SetRates(const RateControlParameters& parameters) override {
        if (!m_encoder) return;
        m_target_bps = clamp_bps(parameters.bitrate.get_sum_bps());
        if (parameters.framerate_fps >= 1.0) {
            m_fps = static_cast<float>(parameters.framerate_fps);
            m_encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &m_fps);
        }
        if (m_target_bps <= 0) return;
        SBitrateInfo rate{};
        rate.iLayer = SPATIAL_LAYER_ALL;
        rate.iBitrate = m_target_bps;
        m_encoder->SetOption(ENCODER_OPTION_BITRATE, &rate);
    }

    EncoderInfo GetEncoderInfo() const override { return software_h264_info("OpenH264"); }

  private:
    // The picture's planes for OpenH264 in m_planes: an NV12 picture's luma as it is and its chroma
    // split into m_chroma; any other buffer converted to I420 (held in m_i420 until the next picture).
    bool input_planes(::webrtc::VideoFrameBuffer& buffer) {
        if (buffer.width() != m_width || buffer.height() != m_height) return false;
        m_planes = SSourcePicture{};
        m_planes.iColorFormat = videoFormatI420;
        m_planes.iPicWidth = m_width;
        m_planes.iPicHeight = m_height;
        if (buffer.type() == ::webrtc::VideoFrameBuffer::Type::kNV12) {
            const auto* nv12 = buffer.GetNV12();
            const int cw = (m_width + 1) / 2, ch = (m_height + 1) / 2;
            m_chroma.resize(std::size_t(cw) * ch * 2);
            ::libyuv::SplitUVPlane(nv12->DataUV(), nv12->StrideUV(), m_chroma.data(), cw, m_chroma.data() + std::size_t(cw) * ch,
                                   cw, cw, ch);
            m_planes.iStride[0] = nv12->StrideY();
            m_planes.iStride[1] = m_planes.iStride[2] = cw;
            m_planes.pData[0] = const_cast<std::uint8_t*>(nv12->DataY());
            m_planes.pData[1] = m_chroma.data();
            m_planes.pData[2] = m_chroma.data() + std::size_t(cw) * ch;
            m_i420 = nullptr;
            return true;
        }
        m_i420 = buffer.ToI420();
        if (!m_i420 || m_i420->width() != m_width || m_i420->height() != m_height) return false;
        m_planes.iStride[0] = m_i420->StrideY();
        m_planes.iStride[1] = m_i420->StrideU();
        m_planes.iStride[2] = m_i420->StrideV();
        m_planes.pData[0] = const_cast<std::uint8_t*>(m_i420->DataY());
        m_planes.pData[1] = const_cast<std::uint8_t*>(m_i420->DataU());
        m_planes.pData[2] = const_cast<std::uint8_t*>(m_i420->DataV());
        return true;
    }

    ISVCEncoder* m_encoder = nullptr;
    ::webrtc::EncodedImageCallback* m_callback = nullptr;
    int m_width = 0;
    int m_height = 0;
    float m_fps = 30;
    unsigned m_threads = 1;
    int m_target_bps = 0;
    bool m_key_next = true;
    SSourcePicture m_planes{};
    std::vector<std::uint8_t> m_chroma;
    ::rtc::scoped_refptr<::webrtc::I420BufferInterface> m_i420;
};

}  // namespace

std::unique_ptr<::webrtc::VideoEncoder> make_openh264_encoder() { return std::make_unique<OpenH264Encoder>(); }

}  // namespace velorn::core::link::rtc::detail
