#pragma once
// What the voice-audio device thread is asked to open for one connection: the chosen devices and the
// microphone and speaker handlers on the connection's shared state.

#include <memory>
#include <optional>
#include <string>

#include "app/src/link/media/audio/voice_thread.hpp"
#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/capture.hpp"

namespace velorn::app::voice {

link::media::audio::VoiceAudioRequest voice_audio_request(std::shared_ptr<VoiceAudioState> audio,
                                                          VoicePacketSink packets,
                                                          std::optional<std::string> input_name,
                                                          std::optional<std::string> output_name);

}  // namespace velorn::app::voice
