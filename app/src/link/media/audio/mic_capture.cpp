// Microphone capture stream.

#include "app/src/link/media/audio/mic_capture.hpp"

#include <chrono>

#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {
inline constexpr log::Target k_log{"app::link::media::mic::capture"};
}

Result<MicCaptureStream> mic_capture_open(platform::AudioDevices& devices, std::shared_ptr<FrameQueue> frames,
                                          platform::AudioErrorHandler on_error, const MicSourcePick& pick) {
    auto def = devices.default_input();
    if (!def) return std::unexpected(def.error());
    if (*def && pick.avoid && pick.avoid((*def)->id)) {
        const auto instead = pick.instead ? pick.instead() : std::nullopt;
        def->reset();
        auto inputs = devices.list_inputs();
        if (!inputs) return std::unexpected(inputs.error());
        for (const auto& d : *inputs)
            if (instead && d.id == *instead) *def = d;
    }
    if (!*def) return std::unexpected(Error{k_mic_no_input_device, "none", {}, 0});
    if ((*def)->flow != platform::AudioFlow::Input)
        return std::unexpected(Error{platform::k_audio_type_unsupported, {}, platform::k_text_type_unsupported, 0});
    const auto cfg = VL_TRY(devices.default_config(**def));
    // The device layer delivers floats; other sample types are converted by the chain's other variants
    // where a device layer hands them over as they are.
    if (cfg.format != platform::SampleFormat::F32)
        return std::unexpected(
            Error{k_mic_no_input_device, "format " + std::string(platform::sample_format_name(cfg.format)), {}, 0});
    auto chain = std::make_shared<CaptureChain>(cfg.channels, cfg.rate, 1, std::move(frames));
    auto stream = VL_TRY(devices.build_input(
        **def, cfg, [chain](std::span<const float> block) { capture_on_data(*chain, block); }, std::move(on_error)));
    VL_TRY(stream->start());
    return stream;
}

void mic_capture_thread_body(platform::AudioDevices& devices, std::shared_ptr<FrameQueue> frames,
                             std::shared_ptr<MicReport> report, std::shared_ptr<MicStop> stop,
                             platform::AudioErrorHandler on_error, MicSourcePick pick) {
    auto stream = mic_capture_open(devices, std::move(frames), std::move(on_error), pick);
    if (!stream) {
        (void)report->try_send(std::unexpected(stream.error()));
        return;
    }
    (void)report->try_send(Result<void>{});
    std::uint64_t told = 0;
    while (!stop->recv_for(std::chrono::seconds(1)) && !stop->closed()) {
        const std::uint64_t dropped = (*stream)->starved();
        if (dropped != told) k_log.warn("link mic: ses sunucusu okunmamış sesi {} kez attı", dropped);
        told = dropped;
    }
    stream->reset();
}

}  // namespace velorn::app::link::media::audio
