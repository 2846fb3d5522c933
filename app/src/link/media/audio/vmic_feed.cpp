// Virtual microphone feed stream.

#include "app/src/link/media/audio/vmic_feed.hpp"

#include <algorithm>
#include <chrono>

#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {
inline constexpr log::Target k_log{"app::link::media::mic::vmic"};
}

VmicOutputState::VmicOutputState(std::shared_ptr<VmicFeed> f, unsigned ch, std::uint32_t rate_hz)
    : rate(1, 48'000, rate_hz), feed(std::move(f)), device_channels(ch), device_rate(rate_hz) {}

bool VmicFeed::wait_failed(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    return failed_cv.wait_for(lock, within, [&] { return failed.load(); });
}

std::size_t vmic_fetch_count(std::size_t missing, std::uint32_t device_rate) {
    return missing * 48'000 / device_rate + 2;
}

void vmic_output_fill(VmicOutputState& st, std::span<float> buffer) {
    const std::size_t ch = st.device_channels == 0 ? 1 : st.device_channels;
    const std::size_t need = buffer.size() / ch;
    while (st.pending.size() < need && st.device_rate > 0) {
        const std::size_t count = vmic_fetch_count(need - st.pending.size(), st.device_rate);
        st.pull_block.resize(count, 0.0f);
        {
            std::lock_guard lock(st.feed->mutex);
            jitter_pull(st.feed->jitter, st.pull_block);
        }
        st.converted.clear();
        convert_samples(st.rate, st.pull_block, st.converted);
        st.pending.insert(st.pending.end(), st.converted.begin(), st.converted.end());
    }
    const std::size_t take = std::min(need, st.pending.size());
    for (std::size_t f = 0; f < take; ++f)
        std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(f * ch), ch, st.pending[f]);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(take * ch), buffer.end(), 0.0f);
    st.pending.erase(st.pending.begin(), st.pending.begin() + static_cast<std::ptrdiff_t>(take));
}

void vmic_feed_stream_main(platform::AudioDevices& devices, std::shared_ptr<VmicReply> reply,
                           std::shared_ptr<VmicStop> stop, const platform::AudioDevice& device,
                           std::shared_ptr<VmicFeed> feed) {
    auto post = [&](std::optional<std::string> r) { (void)reply->try_send(std::move(r)); };
    if (device.flow != platform::AudioFlow::Output) return post(platform::k_text_type_unsupported);
    auto cfg = devices.default_config(device);
    if (!cfg) return post(cfg.error().text());
    if (cfg->format != platform::SampleFormat::F32)
        return post("format " + std::string(platform::sample_format_name(cfg->format)));
    auto state = std::make_shared<VmicOutputState>(std::move(feed), cfg->channels, cfg->rate);
    auto stream = devices.build_output(
        device, *cfg, [state](std::span<float> b) { vmic_output_fill(*state, b); },
        [weak = std::weak_ptr<VmicFeed>(state->feed)](const std::string& e) {
            k_log.warn("link vmic out: {}", e);
            if (auto f = weak.lock()) {
                std::lock_guard lock(f->mutex);
                f->failed.store(true);
                f->failed_cv.notify_all();
            }
        });
    if (!stream) return post(stream.error().text());
    if (!(*stream)->start()) return post("the device associated with the stream is no longer available");
    // A starter that gave up has closed the stop queue: the stream closes again at once.
    post(std::nullopt);
    // Sound that did not arrive in time is a gap the recording programs hear: told where it ran out.
    std::uint64_t told_server = 0;
    std::uint64_t told_jitter = 0;
    while (!stop->recv_for(std::chrono::seconds(1)) && !stop->closed()) {
        const std::uint64_t server = (*stream)->starved();
        std::uint64_t jitter = 0;
        unsigned target = 0;
        {
            std::lock_guard lock(state->feed->mutex);
            jitter = state->feed->jitter.underruns;
            target = state->feed->jitter.target;
        }
        if (server != told_server || jitter != told_jitter)
            k_log.warn("link vmic: ses sunucusu {} kez, titreşim arabelleği {} kez boş kaldı (hedefi {} kare)",
                       server, jitter, target);
        told_server = server;
        told_jitter = jitter;
    }
    stream->reset();
}

}  // namespace velorn::app::link::media::audio
