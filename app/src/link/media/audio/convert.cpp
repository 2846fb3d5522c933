// Sample conversions and the capture chain.

#include "app/src/link/media/audio/convert.hpp"

#include <algorithm>
#include <cmath>

namespace velorn::app::link::media::audio {

void samples_remap_channels(std::span<const float> src, unsigned from, unsigned to, std::vector<float>& out) {
    out.clear();
    if (from == 0 || to == 0) return;
    const std::size_t frames = src.size() / from;
    out.reserve(frames * to);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* in = src.data() + f * from;
        if (from == to) {
            out.insert(out.end(), in, in + from);
        } else if (to == 1) {
            float sum = 0.0f;
            for (unsigned i = 0; i < from; ++i) sum += in[i];
            out.push_back(sum / static_cast<float>(from));
        } else if (from == 1) {
            out.insert(out.end(), to, in[0]);
        } else if (to == 2) {
            out.push_back(in[0]);
            out.push_back(in[1]);
        } else {
            for (unsigned i = 0; i < to; ++i) out.push_back(i < from ? in[i] : 0.0f);
        }
    }
}

RateConverter::RateConverter(unsigned ch, std::uint32_t in, std::uint32_t out)
    : previous_frame(ch == 0 ? 1 : ch, 0.0f), channels(ch == 0 ? 1 : ch), in_rate(in), out_rate(out) {}

void convert_samples(RateConverter& rc, std::span<const float> input, std::vector<float>& out) {
    if (rc.in_rate == rc.out_rate) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    const std::size_t ch = rc.channels;
    const std::size_t frames = input.size() / ch;
    if (frames == 0 || rc.out_rate == 0) return;
    const double step = static_cast<double>(rc.in_rate) / static_cast<double>(rc.out_rate);
    while (rc.position < static_cast<double>(frames)) {
        const double at = rc.position - 1.0;
        const auto left = static_cast<std::int64_t>(std::floor(at));
        const auto frac = static_cast<float>(at - static_cast<double>(left));
        for (std::size_t c = 0; c < ch; ++c) {
            const float a = left < 0 ? rc.previous_frame[c] : input[static_cast<std::size_t>(left) * ch + c];
            const float b = input[static_cast<std::size_t>(left + 1) * ch + c];
            out.push_back(a + (b - a) * frac);
        }
        rc.position += step;
    }
    rc.position -= static_cast<double>(frames);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>((frames - 1) * ch), ch, rc.previous_frame.begin());
}

float sample_to_float(float x) { return x; }
float sample_to_float(std::int32_t x) { return static_cast<float>(x) * 0x1p-31f; }
float sample_to_float(std::int16_t x) { return static_cast<float>(x) * 0x1p-15f; }
float sample_to_float(std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * 0x1p-15f; }

CaptureChain::CaptureChain(unsigned dev_ch, std::uint32_t dev_rate, unsigned target_ch, std::shared_ptr<FrameQueue> q)
    : rate(target_ch, dev_rate, 48'000), device_channels(dev_ch), target_channels(target_ch), frames(std::move(q)) {}

namespace {

void capture_chain_run(CaptureChain& chain, std::span<const float> block) {
    samples_remap_channels(block, chain.device_channels, chain.target_channels, chain.map_buffer);
    chain.rate_buffer.clear();
    convert_samples(chain.rate, chain.map_buffer, chain.rate_buffer);
    chain.accumulator.insert(chain.accumulator.end(), chain.rate_buffer.begin(), chain.rate_buffer.end());
    const std::size_t per_frame = static_cast<std::size_t>(chain.target_channels) * 480;
    if (per_frame > 0 && chain.frames) {
        const std::size_t coming = chain.accumulator.size() / per_frame;
        chain.frames->hold_at_least(
            std::max(std::min(2 * (chain.frames->size() + coming), std::size_t{k_capture_burst_frames}), 2 * coming));
    }
    // The frames of one block are handed over together: the worker wakes once for them.
    std::size_t taken = 0;
    chain.ready.clear();
    while (per_frame > 0 && chain.accumulator.size() - taken >= per_frame) {
        AudioFrame& frame = chain.ready.emplace_back();
        frame.samples.assign(chain.accumulator.begin() + static_cast<std::ptrdiff_t>(taken),
                             chain.accumulator.begin() + static_cast<std::ptrdiff_t>(taken + per_frame));
        frame.ts_us = chain.clock_us;
        frame.channels = static_cast<std::uint8_t>(chain.target_channels);
        chain.clock_us += 10'000;
        taken += per_frame;
    }
    if (chain.frames) (void)chain.frames->try_send_all(chain.ready.begin(), chain.ready.end());
    chain.ready.clear();
    chain.accumulator.erase(chain.accumulator.begin(), chain.accumulator.begin() + static_cast<std::ptrdiff_t>(taken));
}

template <class S>
void capture_chain_convert(CaptureChain& chain, std::span<const S> block) {
    chain.format_buffer.clear();
    for (const S x : block) chain.format_buffer.push_back(sample_to_float(x));
    capture_chain_run(chain, chain.format_buffer);
}

}  // namespace

void capture_on_data(CaptureChain& chain, std::span<const float> block) { capture_chain_run(chain, block); }
void capture_on_data(CaptureChain& chain, std::span<const std::int32_t> block) { capture_chain_convert(chain, block); }
void capture_on_data(CaptureChain& chain, std::span<const std::int16_t> block) { capture_chain_convert(chain, block); }
void capture_on_data(CaptureChain& chain, std::span<const std::uint16_t> block) { capture_chain_convert(chain, block); }

}  // namespace velorn::app::link::media::audio
