#pragma once
// The internal format (interleaved float, 48 kHz, 10 ms frames) and the conversions to and from a
// device's: sample type to float, channel mapping, linear-interpolation rate conversion carried across
// blocks, and the capture chain that cuts device blocks into time-stamped frames.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/src/link/media/audio/frame_queue.hpp"

namespace velorn::app::link::media::audio {

struct AudioFrame {
    std::vector<float> samples;  // channels × 480 at 48 kHz
    std::uint64_t ts_us = 0;
    std::uint8_t channels = 0;
};

using FrameQueue = BoundedQueue<AudioFrame>;

// Empties `out`, then maps whole frames from `from` to `to` channels (nothing with either 0).
void samples_remap_channels(std::span<const float> src, unsigned from, unsigned to, std::vector<float>& out);

struct RateConverter {
    RateConverter(unsigned channels, std::uint32_t in_rate, std::uint32_t out_rate);
    std::vector<float> previous_frame;
    unsigned channels;
    double position = 0.0;
    std::uint32_t in_rate;
    std::uint32_t out_rate;
};

// Appends the converted frames to `out`; the output runs one input frame behind.
void convert_samples(RateConverter& rc, std::span<const float> input, std::vector<float>& out);

// Device sample types to float.
float sample_to_float(float x);
float sample_to_float(std::int32_t x);
float sample_to_float(std::int16_t x);
float sample_to_float(std::uint16_t x);

struct CaptureChain {
    CaptureChain(unsigned device_channels, std::uint32_t device_rate, unsigned target_channels,
                 std::shared_ptr<FrameQueue> frames);
    std::vector<float> format_buffer;
    std::vector<float> map_buffer;
    RateConverter rate;
    std::vector<float> rate_buffer;
    std::vector<float> accumulator;
    unsigned device_channels;
    unsigned target_channels;
    std::uint64_t clock_us = 0;
    std::shared_ptr<FrameQueue> frames;
    std::vector<AudioFrame> ready;  // the frames of the block being handed over
};

// A source's burst (seconds handed over at once, in one block or in several back to back) the capture
// queue grows to hold twice of, up to this many frames (10 s) or twice the largest block.
inline constexpr unsigned k_capture_burst_frames = 1000;

// The input stream's data callback: never waits. A source may deliver its sound in bursts of any
// length: the queue is first made to hold twice what it holds with this block, so that every frame of
// a burst reaches a worker that keeps up, or one that sends at the pace of the stamps. The block's
// frames are handed over together (its worker wakes once for them). A queue still full (its worker
// stalled) or closed drops the frame, and the clock advances either way.
void capture_on_data(CaptureChain& chain, std::span<const float> block);
void capture_on_data(CaptureChain& chain, std::span<const std::int32_t> block);
void capture_on_data(CaptureChain& chain, std::span<const std::int16_t> block);
void capture_on_data(CaptureChain& chain, std::span<const std::uint16_t> block);

}  // namespace velorn::app::link::media::audio
