// The remote view's hand-over to link audio and the microphone.

#include "app/src/link/media/view/media.hpp"

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/mic/controller.hpp"

namespace velorn::app::link::media::view {

void media_set_view_focus(std::optional<std::int64_t> device) {
    if (auto audio = link::audio::audio_ctl_get()) link::audio::audio_set_view_focus(*audio, device);
    if (auto mic = link::mic::mic_ctl_get()) link::mic::mic_set_view_focus(*mic, device);
}

void media_on_view(std::int64_t device, bool started) {
    // A starting view takes the scenes' choices for its device (its sound, its microphone).
    if (started) return scenes::scenes_media_for_device(device);
    if (auto audio = link::audio::audio_ctl_get()) link::audio::audio_on_view_change(*audio, device, false);
    if (auto mic = link::mic::mic_ctl_get()) link::mic::mic_on_view_change(*mic, device, false);
}

}  // namespace velorn::app::link::media::view
