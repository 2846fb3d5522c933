#include "app/src/link/media/view/stop.hpp"

#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/media.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};

}  // namespace

void view_stop(ViewSession& session, const std::optional<std::string>& reason) {
    if (session.stopped.exchange(true)) return;
    view_table_remove(session);
    ViewState taken;
    {
        std::lock_guard lock(session.mutex);
        taken = std::exchange(session.state, ViewState{});
    }
    if (taken.pointer_inside) media_set_view_focus(std::nullopt);
    // A view that ends by itself gives the keyboard and mouse back to this computer.
    if (taken.input_off && taken.capture_release) taken.capture_release();
    media_on_view(session.device(), false);
    if (taken.input_channel) {
        const std::vector<core::kvm::input::InputMsg> release = {core::kvm::input::ReleaseAll{},
                                                                core::kvm::input::Leave{}};
        (void)send_input_batch(session, *taken.input_channel, release);
    }
    if (const auto& link = session.link()) {
        for (auto id : {taken.screen_channel_id, taken.cursor_channel_id,
                        taken.input_channel ? std::optional<std::uint8_t>(taken.input_channel->channel) : std::nullopt}) {
            if (id) link->close_channel(*id, 0);
        }
    }
    for (auto& stop : taken.tasks) {
        if (stop) stop();
    }
    session.set_frame_channel({});
    k_log.info("link view: cihaz {} görünümü durdu{}", session.device(), reason ? " (" + *reason + ")" : "");
    session.emit(k_event_view, view_event_stopped(session.device(), reason));
}

}  // namespace velorn::app::link::media::view
