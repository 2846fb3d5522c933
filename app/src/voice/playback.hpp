#pragma once
// The speaker handler: members' queues mixed with their gains at 48 kHz, converted to the device
// rate and written to every channel. Samples converted beyond the device block wait for the next one,
// so every sample taken from a queue is played.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/src/voice/audio_state.hpp"
#include "app/src/voice/resample.hpp"

namespace velorn::app::voice {

class VoicePlayback {
public:
    VoicePlayback(std::shared_ptr<VoiceAudioState> audio, std::uint16_t channels, std::uint32_t rate);
    // Fills one block of interleaved samples.
    void on_block(std::span<float> block);

private:
    void mix_members(std::size_t need);

    std::vector<float> m_mix;
    std::vector<float> m_out;  // at the device rate; the front is played next
    std::shared_ptr<VoiceAudioState> m_audio;
    std::uint16_t m_channels;
    VoiceResampler m_resampler;
    std::uint32_t m_rate;
};

}  // namespace velorn::app::voice
