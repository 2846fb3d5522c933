#pragma once
// The microphone handler: device blocks to mono, the level, 48 kHz 20 ms frames, the RMS gate, and
// µ-law audio packets for the sender.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/resample.hpp"
#include "app/src/voice/wire.hpp"

namespace velorn::app::voice {

inline constexpr float k_voice_gate = 0.008f;  // lowest frame RMS that is sent

// Must never block: it runs on the device's real-time thread.
using VoicePacketSink = std::function<void(VoiceBytes&&)>;

class VoiceCapture {
public:
    VoiceCapture(std::shared_ptr<VoiceAudioState> audio, VoicePacketSink packets, std::uint16_t channels,
                 std::uint32_t rate);
    // One block of interleaved samples.
    void on_block(std::span<const float> block);

private:
    std::vector<float> m_mono;
    std::vector<float> m_frame_buffer;
    std::shared_ptr<VoiceAudioState> m_audio;
    VoicePacketSink m_packets;
    std::uint16_t m_channels;
    VoiceResampler m_resampler;
    std::uint32_t m_rate;
};

// Sum of each group of `channels` samples divided by `channels` (also for a shorter last group).
void voice_downmix(std::span<const float> block, std::uint16_t channels, std::vector<float>& mono);

}  // namespace velorn::app::voice
