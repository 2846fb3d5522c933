#include "core/src/link/rtc/passthrough_decoder.hpp"

#include "absl/strings/match.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace velorn::core::link::rtc::detail {
namespace {

// Takes every frame and produces no picture.
class PassThroughDecoder final : public ::webrtc::VideoDecoder {
  public:
    bool Configure(const Settings&) override { return true; }
    int32_t Decode(const ::webrtc::EncodedImage&, bool, int64_t) override { return WEBRTC_VIDEO_CODEC_OK; }
    int32_t RegisterDecodeCompleteCallback(::webrtc::DecodedImageCallback*) override { return WEBRTC_VIDEO_CODEC_OK; }
    int32_t Release() override { return WEBRTC_VIDEO_CODEC_OK; }
    DecoderInfo GetDecoderInfo() const override {
        DecoderInfo info;
        info.implementation_name = "velorn-passthrough";
        return info;
    }
};

class PassThroughFactory final : public ::webrtc::VideoDecoderFactory {
  public:
    explicit PassThroughFactory(std::unique_ptr<::webrtc::VideoDecoderFactory> inner) : m_builtin(std::move(inner)) {}
    std::vector<::webrtc::SdpVideoFormat> GetSupportedFormats() const override {
        return m_builtin->GetSupportedFormats();
    }
    std::unique_ptr<::webrtc::VideoDecoder> CreateVideoDecoder(const ::webrtc::SdpVideoFormat& format) override {
        if (absl::EqualsIgnoreCase(format.name, "H264") || absl::EqualsIgnoreCase(format.name, "VP8")) {
            return std::make_unique<PassThroughDecoder>();
        }
        return m_builtin->CreateVideoDecoder(format);
    }

  private:
    std::unique_ptr<::webrtc::VideoDecoderFactory> m_builtin;
};

}  // namespace

std::unique_ptr<::webrtc::VideoDecoderFactory> make_passthrough_decoder_factory(
    std::unique_ptr<::webrtc::VideoDecoderFactory> formats) {
    return std::make_unique<PassThroughFactory>(std::move(formats));
}

}  // namespace velorn::core::link::rtc::detail
