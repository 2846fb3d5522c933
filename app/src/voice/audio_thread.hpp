#pragma once
// The running voice-audio thread of one connection: started with a bounded wait for its start-up
// result, stopped with a bounded wait for its end, so the next thread never opens the devices while
// this one still holds them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/capture.hpp"
#include "core/src/base/error.hpp"

namespace velorn::platform {
class AudioDevices;
}

namespace velorn::app::voice {

inline constexpr std::string_view k_voice_no_device = "Ses cihazı bulunamadı";
inline constexpr std::string_view k_voice_no_answer = "Ses cihazı yanıt vermedi";

class VoiceAudioThread {
public:
    // Blocks up to `start_wait`: run it on the blocking pool. The error's user text is the start-up
    // failure as the front end shows it. No devices: "Ses cihazı bulunamadı".
    static Result<std::unique_ptr<VoiceAudioThread>> start(std::shared_ptr<platform::AudioDevices> devices,
                                                           std::shared_ptr<VoiceAudioState> audio,
                                                           VoicePacketSink packets, std::optional<std::string> input,
                                                           std::optional<std::string> output,
                                                           std::chrono::milliseconds start_wait);
    VoiceAudioThread(const VoiceAudioThread&) = delete;
    VoiceAudioThread& operator=(const VoiceAudioThread&) = delete;
    // Stops with a bounded wait.
    ~VoiceAudioThread();

    // Tells the thread to stop and waits up to `wait` for it to release its streams; true when it
    // did. A thread that does not end in time is left to end on its own.
    bool stop(std::chrono::milliseconds wait);

    struct Parts;

private:
    explicit VoiceAudioThread(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};

}  // namespace velorn::app::voice
