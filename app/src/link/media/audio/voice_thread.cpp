// Voice rooms' device thread.

#include "app/src/link/media/audio/voice_thread.hpp"

#include <chrono>
#include <fmt/core.h>

namespace velorn::app::link::media::audio {

std::optional<platform::AudioDevice> audio_pick_device(const std::optional<std::string>& wanted,
                                                       const std::vector<platform::AudioDevice>& devices,
                                                       const std::optional<platform::AudioDevice>& fallback) {
    if (wanted) {
        for (const auto& d : devices)
            if (d.name == *wanted) return d;
    }
    return fallback;
}

namespace {

std::optional<platform::AudioDevice> voice_choose(platform::AudioDevices& devices, platform::AudioFlow flow,
                                                  const std::optional<std::string>& wanted) {
    auto list = flow == platform::AudioFlow::Input ? devices.list_inputs() : devices.list_outputs();
    auto def = flow == platform::AudioFlow::Input ? devices.default_input() : devices.default_output();
    const std::vector<platform::AudioDevice> none;
    return audio_pick_device(wanted, list ? *list : none, def ? *def : std::nullopt);
}

}  // namespace

void voice_audio_thread(platform::AudioDevices& devices, VoiceAudioRequest req, std::shared_ptr<VoiceReply> reply,
                        std::shared_ptr<VoiceStop> stop) {
    auto post = [&](std::optional<std::string> result) { (void)reply->try_send(std::move(result)); };
    const auto mic = voice_choose(devices, platform::AudioFlow::Input, req.input_name);
    const auto speaker = voice_choose(devices, platform::AudioFlow::Output, req.output_name);
    if (!mic || !speaker) return post("Ses cihazı bulunamadı");

    const auto in_cfg = devices.default_config(*mic);
    if (!in_cfg) return post(fmt::format("Mikrofon yapılandırması: {}", in_cfg.error().text()));
    const platform::AudioStreamConfig in_f32{in_cfg->channels, in_cfg->rate, platform::SampleFormat::F32};
    auto input = devices.build_input(*mic, in_f32, req.make_input(in_f32), req.input_error);
    if (!input) return post(fmt::format("Mikrofon açılamadı: {}", input.error().text()));

    const auto out_cfg = devices.default_config(*speaker);
    if (!out_cfg) return post(fmt::format("Hoparlör yapılandırması: {}", out_cfg.error().text()));
    const platform::AudioStreamConfig out_f32{out_cfg->channels, out_cfg->rate, platform::SampleFormat::F32};
    auto output = devices.build_output(*speaker, out_f32, req.make_output(out_f32), req.output_error);
    if (!output) return post(fmt::format("Hoparlör açılamadı: {}", output.error().text()));

    if (auto rc = (*input)->start(); !rc) return post(fmt::format("Mikrofon başlatılamadı: {}", rc.error().text()));
    if (auto rc = (*output)->start(); !rc) return post(fmt::format("Hoparlör başlatılamadı: {}", rc.error().text()));
    post(std::nullopt);

    while (!stop->recv_for(std::chrono::seconds(1)) && !stop->closed()) {
    }
    output->reset();
    input->reset();
}

Result<NamedThread> voice_audio_start(platform::AudioDevices& devices, VoiceAudioRequest req,
                                      std::shared_ptr<VoiceReply> reply, std::shared_ptr<VoiceStop> stop) {
    return NamedThread::spawn("voice-audio", [&devices, req = std::move(req), reply = std::move(reply),
                                              stop = std::move(stop)]() mutable {
        voice_audio_thread(devices, std::move(req), std::move(reply), std::move(stop));
    });
}

}  // namespace velorn::app::link::media::audio
