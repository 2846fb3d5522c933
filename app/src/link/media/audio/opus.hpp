#pragma once
// Opus for link audio: 10 ms packets at 48 kHz, mono voice (VoIP) or stereo system sound (restricted
// low delay), and the receive plan that decides per packet between concealment, in-band FEC and a
// normal decode.

#include <cstdint>
#include <span>
#include <vector>

#include "core/src/base/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace velorn::app::link::media::audio {

inline constexpr int k_opus_rate = 48'000;
inline constexpr std::size_t k_frame_samples = 480;     // per channel, 10 ms
inline constexpr std::size_t k_max_packet_bytes = 1500;
inline constexpr std::uint32_t k_packet_dur_us = 10'000;

enum class AudioKind { Voice, System };

struct AudioPacket {
    std::vector<std::uint8_t> data;  // the exact encoded bytes; may be empty
    std::uint64_t ts_us = 0;
    std::uint32_t dur_us = k_packet_dur_us;
};

class AudioEncoder {
public:
    AudioEncoder(AudioEncoder&&) noexcept;
    AudioEncoder& operator=(AudioEncoder&&) noexcept;
    ~AudioEncoder();
    int channels() const { return m_channels; }

private:
    friend Result<AudioEncoder> opus_encoder_new(AudioKind kind);
    friend Result<AudioPacket> opus_encode_frame(AudioEncoder& enc, std::span<const float> samples,
                                                 std::uint64_t ts_us);
    AudioEncoder(OpusEncoder* enc, int channels);
    OpusEncoder* m_enc = nullptr;
    int m_channels = 0;
    std::vector<std::uint8_t> m_buffer;  // reused for every frame
};

class AudioDecoder {
public:
    AudioDecoder(AudioDecoder&&) noexcept;
    AudioDecoder& operator=(AudioDecoder&&) noexcept;
    ~AudioDecoder();
    int channels() const { return m_channels; }

private:
    friend Result<AudioDecoder> opus_decoder_new(AudioKind kind);
    friend std::vector<float> opus_decode_packet(AudioDecoder& dec, std::span<const std::uint8_t> data,
                                                 bool fec);
    AudioDecoder(OpusDecoder* dec, int channels);
    OpusDecoder* m_dec = nullptr;
    int m_channels = 0;
};

// Errors: "audio_codec_failed" with the detail "encoder: N", "bitrate: N", "decoder: N",
// "encode: N" or "frame: len N".
Result<AudioEncoder> opus_encoder_new(AudioKind kind);
// `samples` must hold exactly channels × 480 interleaved floats.
Result<AudioPacket> opus_encode_frame(AudioEncoder& enc, std::span<const float> samples, std::uint64_t ts_us);
Result<AudioDecoder> opus_decoder_new(AudioKind kind);
// Never fails: empty data conceals, `fec` rebuilds the frame before this packet from its FEC copy,
// data the codec refuses becomes concealment, and a failed concealment becomes 10 ms of silence.
std::vector<float> opus_decode_packet(AudioDecoder& dec, std::span<const std::uint8_t> data, bool fec);

enum class DecodeStep { Conceal, Fec, Normal };

struct RxGapState {
    bool synced = false;
    std::uint64_t next_ts_us = 0;
    std::uint64_t late_count = 0;  // only grows
};

// The decode steps for one arriving packet (its time stamp and duration; 0 counts as 1).
std::vector<DecodeStep> audio_rx_gap_check(RxGapState& state, std::uint64_t ts_us, std::uint32_t dur_us);

}  // namespace velorn::app::link::media::audio
