#include "app/src/link/media/screen/probes.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::media::screen {
namespace {

constexpr std::size_t k_encoder_name_chars = 48;

bool hardware_encoder(const std::string& name) {
    for (const char* kind : {"vaapi", "nvenc", "qsv", "v4l2m2m", "amf"})
        if (name.starts_with("libavcodec:") && name.find(kind) != std::string::npos) return true;
    return false;
}

}  // namespace

std::optional<cr::Cap> screen_env_check(const platform::screen::ScreenSystem& system,
                                        const std::optional<std::string>& desktop) {
    auto monitors = system.monitors();
    if (!monitors) {
        const auto& code = monitors.error().code;
        if (code == "wayland_no_screen_capture")
            return cr::CapUnsupported{cr::reason_with_desktop(code, desktop), std::nullopt};
        return cr::CapUnsupported{cr::Reason{code, {}}, std::nullopt};
    }
    if (monitors->empty()) return cr::CapUnsupported{cr::Reason{"x11_no_monitors", {}}, std::nullopt};
    return std::nullopt;
}

cr::Cap screen_send_check(const std::optional<cr::Cap>& env, const std::vector<std::string>& encoders) {
    if (env) return *env;
    if (encoders.empty())
        return cr::CapUnsupported{cr::Reason{"linux_no_h264_encoder", {}},
                                  cr::Fix{cr::Fix::Kind::InstallPackage, "libopenh264-7"}};
    const bool hardware = hardware_encoder(encoders.front());
    cr::StringMap detail = {{"capture", "x11_shm"}, {"codecs", "h264"},
                            {"cursor", "separate"}, {"encoder", cut_chars(encoders.front(), k_encoder_name_chars)},
                            {"hardware", hardware ? "true" : "false"}, {"maxFps", "60"}};
    if (!hardware) detail["warning"] = "no_hw_encoder_software_fallback";
    return cr::CapSupported{std::move(detail)};
}

cr::Cap screen_borderless_check(const cr::Cap& send) {
    if (!std::holds_alternative<cr::CapSupported>(send)) return send;
    return cr::CapSupported{{{"via", "x11_shm"}}};
}

std::vector<platform::screen::CaptureMonitor> capture_monitors(const platform::screen::ScreenSystem& system) {
    auto monitors = system.monitors();
    return monitors ? std::move(*monitors) : std::vector<platform::screen::CaptureMonitor>{};
}

}  // namespace velorn::app::link::media::screen
