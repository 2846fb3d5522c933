// The sharing side's per-frame loop.

#include "app/src/link/audio/share_stream.hpp"

#include <algorithm>
#include <chrono>

namespace velorn::app::link::audio {

namespace {

namespace cr = core::link::caps_registry;

constexpr auto k_frame_wait = std::chrono::milliseconds(100);  // how often the stop flag is looked at
constexpr float k_fade_step = 1.0f / 3.0f;

cr::Cap share_failure(std::string code, std::string detail) {
    return cr::CapUnsupported{{std::move(code), {{"detail", std::move(detail)}}}, std::nullopt};
}

}  // namespace

bool share_fade_frame(ShareFade& fade, bool gate_on, std::span<float> samples) {
    const float target = gate_on ? 1.0f : 0.0f;
    if (target == 0.0f && fade.gain == 0.0f) return false;
    if (fade.gain != target) {
        const std::size_t pairs = samples.size() / 2;
        for (std::size_t i = 0; i < pairs; ++i) {
            const float g = fade.gain + (target - fade.gain) * static_cast<float>(i) / static_cast<float>(pairs);
            samples[2 * i] *= g;
            samples[2 * i + 1] *= g;
        }
    }
    if (target > fade.gain)
        fade.gain = std::min(fade.gain + k_fade_step, 1.0f);
    else if (fade.gain > target)
        fade.gain = std::max(fade.gain - k_fade_step, 0.0f);
    return true;
}

std::optional<cr::Cap> audio_share_stream(const ShareStreamIo& io) {
    ShareFade fade;
    fade.gain = io.gate->load() ? 1.0f : 0.0f;
    fade.sending = fade.gain > 0.0f;
    std::vector<media::audio::AudioPacket> batch;
    batch.reserve(k_share_packets_per_message);
    auto flush = [&] {
        if (!batch.empty() && io.send) io.send(batch);
        batch.clear();
    };
    // One frame into the batch (or dropped by the gate); the failure of one that does not encode.
    auto take = [&](media::audio::AudioFrame& frame) -> std::optional<cr::Cap> {
        if (!share_fade_frame(fade, io.gate->load(), frame.samples)) {
            if (fade.sending) {
                fade.sending = false;
                flush();
                if (io.on_sending) io.on_sending(false);
            }
            return std::nullopt;
        }
        if (!fade.sending) {
            fade.sending = true;
            if (io.on_sending) io.on_sending(true);
        }
        auto packet = media::audio::opus_encode_frame(*io.encoder, frame.samples, frame.ts_us);
        if (!packet) return share_failure(packet.error().code, packet.error().detail);
        batch.push_back(std::move(*packet));
        return std::nullopt;
    };
    while (!io.stopped->load()) {
        auto frame = io.frames->recv_for(k_frame_wait);
        if (!frame) {
            if (io.frames->closed()) return share_failure("audio_capture_failed", "capture_ended");
            continue;
        }
        // This frame and those already waiting behind it.
        while (frame) {
            if (auto failed = take(*frame)) {
                flush();
                return failed;
            }
            frame.reset();
            if (batch.size() < k_share_packets_per_message) frame = io.frames->try_recv();
        }
        flush();
    }
    return std::nullopt;
}

}  // namespace velorn::app::link::audio
