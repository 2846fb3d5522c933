#include "app/src/voice/audio_request.hpp"

#include "app/src/voice/playback.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::voice {

namespace {
inline constexpr log::Target k_log{"app::voice::audio"};
}  // namespace

link::media::audio::VoiceAudioRequest voice_audio_request(std::shared_ptr<VoiceAudioState> audio,
                                                          VoicePacketSink packets,
                                                          std::optional<std::string> input_name,
                                                          std::optional<std::string> output_name) {
    link::media::audio::VoiceAudioRequest req;
    req.input_name = std::move(input_name);
    req.output_name = std::move(output_name);
    req.make_input = [audio, packets = std::move(packets)](const platform::AudioStreamConfig& c) {
        auto capture = std::make_shared<VoiceCapture>(audio, packets, static_cast<std::uint16_t>(c.channels), c.rate);
        return platform::AudioInputHandler([capture](std::span<const float> block) { capture->on_block(block); });
    };
    req.make_output = [audio](const platform::AudioStreamConfig& c) {
        auto playback = std::make_shared<VoicePlayback>(audio, static_cast<std::uint16_t>(c.channels), c.rate);
        return platform::AudioOutputHandler([playback](std::span<float> block) { playback->on_block(block); });
    };
    // A stream reports an error once, when it ended for good (the device unplugged, the sound server
    // gone): nothing comes in any more, so the level shown is silence rather than its last block's.
    req.input_error = [audio](const std::string& e) {
        audio->level.store(0.0f);
        k_log.warn("voice input err: {}", e);
    };
    req.output_error = [](const std::string& e) { k_log.warn("voice output err: {}", e); };
    return req;
}

}  // namespace velorn::app::voice
