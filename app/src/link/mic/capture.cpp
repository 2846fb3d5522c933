// Starting and stopping the microphone capture thread.

#include "app/src/link/mic/capture.hpp"

#include "core/src/base/log.hpp"

namespace velorn::app::link::mic {

namespace {

inline constexpr log::Target k_log_capture{"app::link::media::mic::capture"};

cr::Cap mic_capture_refusal(std::string detail) {
    return cr::CapUnsupported{{media::audio::k_mic_no_input_device, {{"detail", std::move(detail)}}},
                              std::nullopt};
}

}  // namespace

MicCapture::~MicCapture() {
    if (m_stop) m_stop->close();
    if (m_thread.joinable()) m_thread.join();
}

std::expected<std::unique_ptr<MicCapture>, cr::Cap> mic_capture_start(
    std::shared_ptr<platform::AudioDevices> devices, std::shared_ptr<media::audio::FrameQueue> frames,
    media::audio::MicSourcePick pick, std::chrono::milliseconds wait) {
    if (!devices) return std::unexpected(mic_capture_refusal("no sound server"));
    auto report = std::make_shared<media::audio::MicReport>(1);
    auto stop = std::make_shared<media::audio::MicStop>(1);
    // A failed stream is over on this sound server: it ends the capture like a stop, so that the
    // sending side learns of it.
    auto on_error = [frames](const std::string& e) {
        k_log_capture.warn("link mic capture: {}", e);
        frames->close();
    };
    auto thread = NamedThread::spawn(
        "link-mic-cap", [devices, frames, report, stop, on_error, pick = std::move(pick)]() mutable {
            media::audio::mic_capture_thread_body(*devices, frames, report, stop, on_error, std::move(pick));
            frames->close();
            report->close();
        });
    if (!thread) return std::unexpected(mic_capture_refusal(thread.error().text()));
    auto answer = report->recv_for(wait);
    if (!answer) {
        stop->close();
        thread->detach();  // it ends by itself once its stream answers
        return std::unexpected(mic_capture_refusal("timeout"));
    }
    if (!*answer) {
        thread->join();
        const auto& e = answer->error();
        return std::unexpected(
            mic_capture_refusal(e.code == media::audio::k_mic_no_input_device ? e.detail : e.text()));
    }
    return std::make_unique<MicCapture>(std::move(stop), std::move(*thread));
}

}  // namespace velorn::app::link::mic
