// Playback stream of the link audio mix.

#include "app/src/link/media/audio/output.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {

inline constexpr log::Target k_log{"app::link::media::audio::play"};

Error output_error(std::string detail) { return Error{k_audio_no_output_device, std::move(detail), {}, 0}; }

struct OutputTarget {
    platform::AudioDevice device;
    platform::AudioStreamConfig config;
};

Result<OutputTarget> output_target(platform::AudioDevices& devices) {
    auto def = devices.default_output();
    if (!def) return std::unexpected(output_error(def.error().text()));
    if (!*def) return std::unexpected(output_error("none"));
    if ((*def)->flow != platform::AudioFlow::Output)
        return std::unexpected(output_error(platform::k_text_type_unsupported));
    auto cfg = devices.default_config(**def);
    if (!cfg) return std::unexpected(output_error(cfg.error().text()));
    return OutputTarget{**def, *cfg};
}

}  // namespace

OutputHandlerState::OutputHandlerState(std::shared_ptr<AudioMixer> m, unsigned ch, std::uint32_t rate_hz)
    : rate(2, 48'000, rate_hz), mixer(std::move(m)), device_channels(ch), device_rate(rate_hz) {}

void audio_output_on_data(OutputHandlerState& st, std::span<float> buffer) {
    const std::size_t ch = st.device_channels == 0 ? 1 : st.device_channels;
    const std::size_t frames = buffer.size() / ch;
    const std::size_t need = 2 * frames;
    while (st.pending.size() < need && st.device_rate > 0) {
        const std::size_t m = ((need - st.pending.size()) / 2) * 48'000 / st.device_rate;
        const std::size_t count = 2 * m + 4;
        st.mix_block.resize(count, 0.0f);
        audio_mixer_mix(*st.mixer, st.mix_block);
        st.converted.clear();
        convert_samples(st.rate, st.mix_block, st.converted);
        st.pending.insert(st.pending.end(), st.converted.begin(), st.converted.end());
    }
    const std::size_t take = std::min(need, st.pending.size());
    samples_remap_channels(std::span<const float>(st.pending.data(), take), 2, st.device_channels, st.device_block);
    st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(take));
    const std::size_t n = std::min(st.device_block.size(), buffer.size());
    std::copy_n(st.device_block.begin(), n, buffer.begin());
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
}

std::int32_t float_to_i32(float x) {
    if (std::isnan(x)) return 0;
    const double v = std::trunc(static_cast<double>(x) * 2147483648.0);
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::int16_t float_to_i16(float x) {
    if (std::isnan(x)) return 0;
    const float v = std::trunc(std::clamp(x * 32768.0f, -32768.0f, 32767.0f));
    return static_cast<std::int16_t>(v);
}

std::uint16_t float_to_u16(float x) { return static_cast<std::uint16_t>(static_cast<std::uint16_t>(float_to_i16(x)) ^ 0x8000u); }

Result<std::unique_ptr<platform::AudioStream>> audio_output_open(platform::AudioDevices& devices,
                                                                 std::shared_ptr<AudioMixer> mixer,
                                                                 std::shared_ptr<std::atomic<bool>> failed) {
    auto target = VL_TRY(output_target(devices));
    if (target.config.format != platform::SampleFormat::F32)
        return std::unexpected(output_error("format " + std::string(platform::sample_format_name(target.config.format))));
    auto state = std::make_shared<OutputHandlerState>(std::move(mixer), target.config.channels, target.config.rate);
    auto stream = devices.build_output(
        target.device, target.config, [state](std::span<float> b) { audio_output_on_data(*state, b); },
        [failed](const std::string& e) {
            k_log.warn("link audio out: {}", e);
            failed->store(true);
        });
    if (!stream) return std::unexpected(output_error(stream.error().text()));
    if (!(*stream)->start()) return std::unexpected(output_error("the device associated with the stream is no longer available"));
    return std::move(*stream);
}

Result<std::string> audio_output_probe(platform::AudioDevices& devices) {
    auto target = VL_TRY(output_target(devices));
    return target.device.name;
}

}  // namespace velorn::app::link::media::audio
