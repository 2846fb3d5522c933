#include "app/src/voice/capture.hpp"

#include <array>
#include <cmath>

#include "app/src/voice/ulaw.hpp"

namespace velorn::app::voice {

void voice_downmix(std::span<const float> block, std::uint16_t channels, std::vector<float>& mono) {
    mono.clear();
    if (channels == 0) return;
    for (std::size_t at = 0; at < block.size(); at += channels) {
        float sum = 0.0f;
        for (std::size_t c = at; c < block.size() && c < at + channels; ++c) sum += block[c];
        mono.push_back(sum / static_cast<float>(channels));
    }
}

VoiceCapture::VoiceCapture(std::shared_ptr<VoiceAudioState> audio, VoicePacketSink packets, std::uint16_t channels,
                           std::uint32_t rate)
    : m_audio(std::move(audio)), m_packets(std::move(packets)), m_channels(channels),
      m_resampler{0.0, static_cast<double>(rate) / 48000.0}, m_rate(rate) {
    m_mono.reserve(4096);
    m_frame_buffer.reserve(48000);
}

void VoiceCapture::on_block(std::span<const float> block) {
    voice_downmix(block, m_channels, m_mono);
    float squares = 0.0f;
    for (const float s : m_mono) squares += s * s;
    m_audio->level.store(std::sqrt(squares / static_cast<float>(std::max<std::size_t>(m_mono.size(), 1))));

    if (m_rate == 48000) m_frame_buffer.insert(m_frame_buffer.end(), m_mono.begin(), m_mono.end());
    else voice_resample(m_resampler, m_mono, m_frame_buffer);

    std::size_t at = 0;
    for (; m_frame_buffer.size() - at >= k_voice_frame_samples; at += k_voice_frame_samples) {
        if (m_audio->muted.load()) continue;
        const std::span<const float> frame(m_frame_buffer.data() + at, k_voice_frame_samples);
        float sum = 0.0f;
        for (const float s : frame) sum += s * s;
        const float rms = std::sqrt(sum / static_cast<float>(k_voice_frame_samples));
        if (rms < k_voice_gate) continue;  // a NaN result is sent
        const std::uint16_t s = m_audio->seq.fetch_add(1);
        std::array<std::uint8_t, k_voice_frame_samples> ulaw;
        for (std::size_t i = 0; i < frame.size(); ++i) ulaw[i] = voice_ulaw_encode(frame[i]);
        if (m_packets) m_packets(voice_audio_message(s, ulaw));
    }
    m_frame_buffer.erase(m_frame_buffer.begin(), m_frame_buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace velorn::app::voice
