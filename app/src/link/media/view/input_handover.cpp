#include "app/src/link/media/view/input_handover.hpp"

#include "app/src/link/media/view/input.hpp"

namespace velorn::app::link::media::view {

void view_input_off(ViewSession& session) {
    std::optional<InputChannel> taken;
    {
        std::lock_guard lock(session.mutex);
        session.state.pointer_inside = false;
        session.state.input_off = true;
        taken = std::exchange(session.state.input_channel, std::nullopt);
        session.state.enter_sent = false;
    }
    if (!taken) return;
    const std::vector<core::kvm::input::InputMsg> release = {core::kvm::input::ReleaseAll{},
                                                            core::kvm::input::Leave{}};
    (void)send_input_batch(session, *taken, release);
    if (const auto& link = session.link()) link->close_channel(taken->channel, 0);
}

void view_input_on(ViewSession& session) {
    {
        std::lock_guard lock(session.mutex);
        if (!session.state.input_off) return;
        session.state.input_off = false;
        session.state.input_reopen_attempts = 0;
    }
    if (session.reopen_input) session.reopen_input(std::chrono::milliseconds(0));
}

void view_capture_release_set(ViewSession& session, std::function<void()> release) {
    std::lock_guard lock(session.mutex);
    session.state.capture_release = std::move(release);
}

std::function<void()> view_capture_release_take(ViewSession& session) {
    std::lock_guard lock(session.mutex);
    return std::exchange(session.state.capture_release, nullptr);
}

bool view_input_is_off(ViewSession& session) {
    std::lock_guard lock(session.mutex);
    return session.state.input_off;
}

}  // namespace velorn::app::link::media::view
