#pragma once
// A peer announced changed capabilities ("kvm:devices-changed" with "capsChanged" true): link audio and
// the microphone forget the failure they recorded for it and try it again.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velorn::app::link::audio {

// The device of a payload {"deviceId": integer, "capsChanged": true}; none for anything else.
std::optional<std::int64_t> caps_changed_device(std::string_view payload);
// The listener: tells each controller that runs.
void audio_on_caps_changed(std::string_view payload);

}  // namespace velorn::app::link::audio
