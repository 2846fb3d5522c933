#pragma once
// The virtual microphone's playback: a float output stream on the given device (the playback end of
// the null sink the microphone side made) fed from a mono jitter buffer, held until told to stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/jitter.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

// The peer's voice at 48 kHz mono; the microphone side pushes, the stream pulls, both under the lock.
struct VmicFeed {
    std::mutex mutex;
    JitterBuffer jitter{1, 960, 960, 5760};
    std::atomic<bool> failed{false};  // the playback stream reported an error: it plays no more
    std::condition_variable failed_cv;  // notified, under the mutex, when `failed` is set

    // Waits until the playback stream failed, for at most `within`; answers whether it did.
    bool wait_failed(std::chrono::milliseconds within);
};

struct VmicOutputState {
    VmicOutputState(std::shared_ptr<VmicFeed> feed, unsigned device_channels, std::uint32_t device_rate);
    std::vector<float> pending;  // mono at the device rate
    std::vector<float> pull_block;
    std::vector<float> converted;
    RateConverter rate;
    std::shared_ptr<VmicFeed> feed;
    unsigned device_channels;
    std::uint32_t device_rate;
};

// How many 48 kHz samples to pull for `missing` frames at `device_rate`: two more than the rate
// conversion strictly needs, so that one pull fills the buffer; `device_rate` above 0.
std::size_t vmic_fetch_count(std::size_t missing, std::uint32_t device_rate);

// The data handler: each mono frame on every device channel.
void vmic_output_fill(VmicOutputState& st, std::span<float> buffer);

using VmicReply = BoundedQueue<std::optional<std::string>>;  // none: playing
using VmicStop = BoundedQueue<bool>;

// The thread body; its outcome is the one reply.
void vmic_feed_stream_main(platform::AudioDevices& devices, std::shared_ptr<VmicReply> reply,
                           std::shared_ptr<VmicStop> stop, const platform::AudioDevice& device,
                           std::shared_ptr<VmicFeed> feed);

}  // namespace velorn::app::link::media::audio
