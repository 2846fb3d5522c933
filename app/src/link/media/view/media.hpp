#pragma once
// What the remote view tells link audio and the microphone: which device the user works with (the
// pointer is inside its view) and which devices are viewed. Each controller is told only where it runs.

#include <cstdint>
#include <optional>

namespace velorn::app::link::media::view {

// The follow mode's focus; none clears it.
void media_set_view_focus(std::optional<std::int64_t> device);
// A view of `device` started (its sound and microphone as the scenes choose for it) or stopped.
void media_on_view(std::int64_t device, bool started);

}  // namespace velorn::app::link::media::view
