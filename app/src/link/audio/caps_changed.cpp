// The listener of a peer's capability change.

#include "app/src/link/audio/caps_changed.hpp"

#include <nlohmann/json.hpp>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/mic/controller.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::link::audio {

std::optional<std::int64_t> caps_changed_device(std::string_view payload) {
    auto parsed = parse_json(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto changed = parsed->find("capsChanged");
    if (changed == parsed->end() || !changed->is_boolean() || !changed->get<bool>()) return std::nullopt;
    auto device = parsed->find("deviceId");
    return device == parsed->end() ? std::nullopt : json_int64(*device);
}

void audio_on_caps_changed(std::string_view payload) {
    const auto device = caps_changed_device(payload);
    if (!device) return;
    if (auto ctl = audio_ctl_get()) audio_ctl_on_caps_changed(*ctl, *device);
    if (auto mic = mic::mic_ctl_get()) mic::mic_on_caps_changed(*mic, *device);
}

}  // namespace velorn::app::link::audio
