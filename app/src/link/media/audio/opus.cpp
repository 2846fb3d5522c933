// Opus codec wrapper and the receive gap plan.

#include "app/src/link/media/audio/opus.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <fmt/core.h>
#include <limits>
#include <utility>

namespace velorn::app::link::media::audio {

namespace {

constexpr std::size_t k_max_frame_samples = 2880;  // 60 ms, the longest Opus frame

Error codec_error(std::string detail) { return Error{"audio_codec_failed", std::move(detail), {}, 0}; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

AudioEncoder::AudioEncoder(OpusEncoder* enc, int channels)
    : m_enc(enc), m_channels(channels), m_buffer(k_max_packet_bytes, 0) {}
AudioEncoder::AudioEncoder(AudioEncoder&& o) noexcept
    : m_enc(std::exchange(o.m_enc, nullptr)), m_channels(o.m_channels), m_buffer(std::move(o.m_buffer)) {}
AudioEncoder& AudioEncoder::operator=(AudioEncoder&& o) noexcept {
    if (this != &o) {
        if (m_enc) opus_encoder_destroy(m_enc);
        m_enc = std::exchange(o.m_enc, nullptr);
        m_channels = o.m_channels;
        m_buffer = std::move(o.m_buffer);
    }
    return *this;
}
AudioEncoder::~AudioEncoder() {
    if (m_enc) opus_encoder_destroy(m_enc);
}

AudioDecoder::AudioDecoder(OpusDecoder* dec, int channels) : m_dec(dec), m_channels(channels) {}
AudioDecoder::AudioDecoder(AudioDecoder&& o) noexcept
    : m_dec(std::exchange(o.m_dec, nullptr)), m_channels(o.m_channels) {}
AudioDecoder& AudioDecoder::operator=(AudioDecoder&& o) noexcept {
    if (this != &o) {
        if (m_dec) opus_decoder_destroy(m_dec);
        m_dec = std::exchange(o.m_dec, nullptr);
        m_channels = o.m_channels;
    }
    return *this;
}
AudioDecoder::~AudioDecoder() {
    if (m_dec) opus_decoder_destroy(m_dec);
}

Result<AudioEncoder> opus_encoder_new(AudioKind kind) {
    const bool voice = kind == AudioKind::Voice;
    const int channels = voice ? 1 : 2;
    int err = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(k_opus_rate, channels,
                                           voice ? OPUS_APPLICATION_VOIP : OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!enc || err != OPUS_OK) {
        if (enc) opus_encoder_destroy(enc);
        return std::unexpected(codec_error(fmt::format("encoder: {}", err)));
    }
    AudioEncoder out(enc, channels);
    const int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(voice ? 48'000 : 128'000));
    if (rc != OPUS_OK) return std::unexpected(codec_error(fmt::format("bitrate: {}", rc)));
    // The results of these two are of no consequence: the stream works without them.
    (void)opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    (void)opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
    return out;
}

Result<AudioPacket> opus_encode_frame(AudioEncoder& enc, std::span<const float> samples, std::uint64_t ts_us) {
    if (samples.size() != static_cast<std::size_t>(enc.m_channels) * k_frame_samples)
        return std::unexpected(codec_error(fmt::format("frame: len {}", samples.size())));
    const opus_int32 n = opus_encode_float(enc.m_enc, samples.data(), static_cast<int>(k_frame_samples),
                                           enc.m_buffer.data(), static_cast<opus_int32>(enc.m_buffer.size()));
    if (n < 0) return std::unexpected(codec_error(fmt::format("encode: {}", n)));
    AudioPacket p;
    p.data.assign(enc.m_buffer.begin(), enc.m_buffer.begin() + n);
    p.ts_us = ts_us;
    p.dur_us = k_packet_dur_us;
    return p;
}

Result<AudioDecoder> opus_decoder_new(AudioKind kind) {
    const int channels = kind == AudioKind::Voice ? 1 : 2;
    int err = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(k_opus_rate, channels, &err);
    if (!dec || err != OPUS_OK) {
        if (dec) opus_decoder_destroy(dec);
        // The mono decoder's failure is reported with -1 whatever the codec said.
        return std::unexpected(codec_error(fmt::format("decoder: {}", channels == 1 ? -1 : err)));
    }
    return AudioDecoder(dec, channels);
}

std::vector<float> opus_decode_packet(AudioDecoder& dec, std::span<const std::uint8_t> data, bool fec) {
    const auto ch = static_cast<std::size_t>(dec.m_channels);
    // A peer's packet larger than any this system sends, or announcing more than 60 ms of audio, is
    // treated as lost instead of being handed to the decoder.
    if (data.size() > k_max_packet_bytes) data = {};
    if (!data.empty()) {
        const int ns = opus_packet_get_nb_samples(data.data(), static_cast<opus_int32>(data.size()), k_opus_rate);
        if (ns > static_cast<int>(k_max_frame_samples)) data = {};
    }
    const std::size_t frame = (fec || data.empty()) ? k_frame_samples : k_max_frame_samples;
    std::vector<float> out(frame * ch, 0.0f);
    int n = opus_decode_float(dec.m_dec, data.empty() ? nullptr : data.data(), static_cast<opus_int32>(data.size()),
                              out.data(), static_cast<int>(frame), fec ? 1 : 0);
    if (n < 0) n = opus_decode_float(dec.m_dec, nullptr, 0, out.data(), static_cast<int>(k_frame_samples), 0);
    if (n < 0) n = static_cast<int>(k_frame_samples);
    out.resize(ch * std::min(frame, static_cast<std::size_t>(n)));
    return out;
}

std::vector<DecodeStep> audio_rx_gap_check(RxGapState& state, std::uint64_t ts_us, std::uint32_t dur_us) {
    const std::uint64_t dur = dur_us == 0 ? 1 : dur_us;
    const std::uint64_t half = dur / 2;
    std::vector<DecodeStep> plan;
    if (!state.synced || sat_add(ts_us, 1'000'000) < state.next_ts_us) {
        plan = {DecodeStep::Normal};
    } else if (sat_add(ts_us, half) < state.next_ts_us) {
        ++state.late_count;
        return {};
    } else {
        const std::uint64_t ahead = ts_us > state.next_ts_us ? ts_us - state.next_ts_us : 0;
        const std::uint64_t n = sat_add(ahead, half) / dur;
        if (n >= 1 && n < 6) {
            plan.assign(n - 1, DecodeStep::Conceal);
            plan.push_back(DecodeStep::Fec);
        }
        plan.push_back(DecodeStep::Normal);
    }
    state.synced = true;
    state.next_ts_us = sat_add(ts_us, dur);
    return plan;
}

}  // namespace velorn::app::link::media::audio
