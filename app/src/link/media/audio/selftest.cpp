// Loopback mute self-test.

#include "app/src/link/media/audio/selftest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {
inline constexpr log::Target k_log{"app::link::media::audio"};
}

float goertzel_power(std::span<const float> samples, std::uint32_t rate, float frequency) {
    const auto count = static_cast<float>(samples.size());
    if (samples.empty() || rate == 0) return 0.0f;
    const float k = std::floor(frequency * count / static_cast<float>(rate) + 0.5f);
    const float coeff = 2.0f * std::cos(2.0f * std::numbers::pi_v<float> * k / count);
    float s1 = 0.0f;
    float s2 = 0.0f;
    for (const float x : samples) {
        const float s = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (count * count);
}

bool self_test_verdict(std::span<const float> recording, std::uint32_t rate) {
    if (recording.size() < rate / 10) {
        k_log.debug("link audio öz-sınama: kayıt kısa ({} örnek)", recording.size());
        return false;
    }
    const float p18k = goertzel_power(recording, rate, 18'000.0f);
    const float ref = (goertzel_power(recording, rate, 16'500.0f) + goertzel_power(recording, rate, 19'500.0f)) * 0.5f;
    k_log.info("link audio öz-sınama: p18k={} ref={}", p18k, ref);
    return p18k > 2e-8f && p18k > 20.0f * ref;
}

void self_test_capture_on_data(SelfTestRecording& rec, std::span<const float> data) {
    const std::size_t ch = rec.channels == 0 ? 1 : rec.channels;
    {
        std::lock_guard lock(rec.mutex);
        for (std::size_t i = 0; i < data.size(); i += ch) {
            const std::size_t n = std::min(ch, data.size() - i);
            float sum = 0.0f;
            for (std::size_t j = 0; j < n; ++j) sum += data[i + j];
            rec.samples.push_back(sum / static_cast<float>(ch));
        }
    }
    rec.arrived.notify_all();
}

void self_test_tone_on_data(SelfTestTone& tone, std::span<float> buffer) {
    const std::size_t ch = tone.channels == 0 ? 1 : tone.channels;
    for (std::size_t i = 0; i + ch <= buffer.size(); i += ch) {
        float v = 0.0f;
        if (tone.frame < tone.end)
            v = std::sin(2.0f * std::numbers::pi_v<float> * k_selftest_tone_hz * static_cast<float>(tone.frame) /
                         static_cast<float>(tone.rate)) *
                k_selftest_amplitude;
        for (std::size_t c = 0; c < ch; ++c) buffer[i + c] = v;
        ++tone.frame;
    }
}

constexpr auto k_selftest_link_wait = std::chrono::seconds(2);

Result<bool> mute_self_test(platform::AudioDevices& devices) {
    auto out = devices.default_output();
    if (!out) return std::unexpected(out.error());
    if (!*out) return std::unexpected(Error::message("no_output"));
    const platform::AudioDevice dev = **out;
    const auto cfg = VL_TRY(devices.default_config(dev));
    if (cfg.format != platform::SampleFormat::F32)
        return std::unexpected(Error::message("format " + std::string(platform::sample_format_name(cfg.format))));
    SelfTestRecording rec;
    rec.channels = cfg.channels;
    rec.samples.reserve(static_cast<std::size_t>(cfg.rate));  // the callback should not need to grow it
    SelfTestTone tone{cfg.channels, 0, static_cast<std::uint64_t>(cfg.rate) * 3 / 10, cfg.rate};
    auto in = VL_TRY(devices.build_input(
        dev, cfg, [&rec](std::span<const float> d) { self_test_capture_on_data(rec, d); },
        [](const std::string& e) { k_log.warn("selftest in: {}", e); }));
    auto play = VL_TRY(devices.build_output(
        dev, cfg, [&tone](std::span<float> b) { self_test_tone_on_data(tone, b); },
        [](const std::string& e) { k_log.warn("selftest out: {}", e); }));
    VL_TRY(in->start());
    {
        // A server whose session manager links the loopback a moment after its start would let it
        // miss the short tone: the tone starts once the loopback delivers.
        std::unique_lock lock(rec.mutex);
        rec.arrived.wait_for(lock, k_selftest_link_wait, [&] { return !rec.samples.empty(); });
    }
    VL_TRY(play->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    play.reset();
    in.reset();
    std::vector<float> copy;
    {
        std::lock_guard lock(rec.mutex);
        copy = rec.samples;
    }
    return self_test_verdict(copy, cfg.rate);
}

}  // namespace velorn::app::link::media::audio
