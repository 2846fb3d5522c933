// A target's failure, its delayed retry, and the end of its channel.

#include "app/src/link/mic/controller.hpp"

namespace velorn::app::link::mic {

namespace {

constexpr std::uint8_t k_close_failed = 4;
constexpr auto k_closed_back_off = std::chrono::seconds(5);

void mic_target_retry(MicCtl& ctl, std::int64_t device) {
    bool removed = false;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        auto it = ctl.m_targets.find(device);
        if (it != ctl.m_targets.end() && it->second.state == ShareState::Failed) {
            ctl.m_targets.erase(it);
            removed = true;
        }
    }
    if (!removed) return;
    mic_session_run(ctl);
    mic_status_emit(ctl);
}

}  // namespace

void mic_target_fail(MicCtl& ctl, std::int64_t device, cr::Cap cap, std::chrono::seconds delay) {
    std::shared_ptr<ls::LinkHandle> link;
    std::optional<std::uint8_t> channel;
    std::shared_ptr<audio::SessionHandle> session;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        if (auto it = ctl.m_targets.find(device); it != ctl.m_targets.end()) {
            auto& e = it->second;
            e.state = ShareState::Failed;
            e.cap = cap;
            session = std::move(e.session);
            e.session.reset();
            link = e.link;
            channel = e.channel;
            e.channel.reset();
            e.sink.reset();
        }
    }
    const auto note = ctl.m_failures.note(device, cap);
    if (note != audio::FailNote::Unchanged && ctl.deps.note_failure) ctl.deps.note_failure(device, cap);
    const bool passing = note == audio::FailNote::NotAFailure;
    if (passing) {
        std::lock_guard lock(ctl.m_not_before_mutex);
        ctl.m_not_before[device] = ctl.deps.now() + delay;
    }
    mic_status_emit(ctl);
    if (session) session->stop();
    if (link && channel) link->close_channel(*channel, k_close_failed);
    if (passing && ctl.deps.later) {
        std::weak_ptr<MicCtl> weak = ctl.shared_from_this();
        ctl.deps.later(std::chrono::duration_cast<std::chrono::milliseconds>(delay), [weak, device] {
            if (auto strong = weak.lock()) mic_target_retry(*strong, device);
        });
    } else if (!passing) {
        mic_capture_kick(ctl);
    }
}

void mic_target_closed(MicCtl& ctl, std::int64_t device,
                       const std::shared_ptr<audio::SessionHandle>& session) {
    std::optional<MicTargetEntry> removed;
    {
        std::lock_guard lock(ctl.m_targets_mutex);
        auto it = ctl.m_targets.find(device);
        // Only the entry of the session the channel belonged to: a newer session of the device stays.
        if (it == ctl.m_targets.end() || it->second.state == ShareState::Failed || !session ||
            it->second.session != session)
            return;
        removed = std::move(it->second);
        ctl.m_targets.erase(it);
    }
    if (removed && removed->session) removed->session->stop();
    removed.reset();
    {
        std::lock_guard lock(ctl.m_not_before_mutex);
        ctl.m_not_before[device] = ctl.deps.now() + k_closed_back_off;
    }
    mic_capture_kick(ctl);
    mic_status_emit(ctl);
}

}  // namespace velorn::app::link::mic
