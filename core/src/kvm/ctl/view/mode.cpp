// View mode: a session driven from a view window of the front end, its opening (a session asked for
// first when none is ready) and closing, and the input such a window sends itself.

#include <algorithm>

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
namespace in = kvm::input;
namespace caps = link::caps_registry;

caps::Cap cap_unsupported(std::string code) {
    return caps::CapUnsupported{caps::Reason{std::move(code), {}}, std::nullopt};
}

const char* mode_word(ControlMode mode) { return mode == ControlMode::capture ? "capture" : "dom"; }

}  // namespace

std::optional<std::string> KvmController::view_capture_start(const std::string& session_id, ControlMode mode,
                                                             const view::ViewGeometry& geometry) {
    // `fresh` false: the same view with its window moved or resized; the pointer's last place and the
    // buttons pressed for the peer stay, so their releases still reach it.
    const auto arm_route = [&](std::int64_t device, bool fresh) {
        std::lock_guard lock(m_shared->route.mutex);
        auto& r = m_shared->route.state;
        r.target = device;
        r.view = geometry;
        if (fresh) {
            r.view_last.reset();
            r.view_buttons = 0;
        }
        r.last_input = now();
    };
    KvmSession* s = find(session_id);
    if (!s) return "no_session";
    if (s->remote_status != 0) return "remote_secure";
    if (!s->peer_key) return "not_controllable";
    if (m_target) {
        if (m_target->session_id == session_id && m_target->mode == mode) {
            if (mode == ControlMode::capture) arm_route(s->device_id, false);
            return std::nullopt;
        }
        leave_target(2, std::nullopt);
        s = find(session_id);
        if (!s) return "no_session";
    }
    if (mode == ControlMode::capture) {
        const auto cap = m_shared->capture_ref();
        if (!cap) return "capture_failed";
        // The keyboard is held before anything goes to the peer, so nothing typed for it lands here.
        if (auto grabbed = cap->view_grab(true); !grabbed) {
            k_log.warn("kvm: görüntü için klavye alınamadı: {}", grabbed.error());
            return grabbed.error();
        }
        {
            std::lock_guard lock(m_shared->channel_mutex);
            m_shared->channel = s->plane;
        }
        arm_route(s->device_id, true);
    }
    plane_send(*s, PlaneSetActive{true});
    plane_send(*s, PlaneBatch{{in::Enter{in::k_side_none, 0, 0, 0, view::kvm_view_centre(geometry.screen)}}});
    m_target = ControlTarget{session_id, s->device_id, std::nullopt, mode};
    s->active_at = now();
    announce_focus(s->device_id, 2);
    emit("kvm:view-mode", {{"deviceId", s->device_id}, {"state", "active"}, {"input", mode_word(mode)}});
    clipboard_handover(session_id);
    tray();
    return std::nullopt;
}

std::optional<caps::Cap> KvmController::open_view(const ev::OpenView& request) {
    if (!request.monitor) {
        // Only that device's view closes: another window's view or wait stays.
        if (m_target && m_target->mode != ControlMode::pointer && m_target->device == request.device)
            leave_target(0, std::nullopt);
        if (m_pending_view && m_pending_view->device == request.device) m_pending_view.reset();
        return std::nullopt;
    }
    if (!m_shared->settings_copy().enabled) return caps::CapDisabled{caps::CapDisabled::By::User};
    if (std::any_of(m_sessions.begin(), m_sessions.end(), [](const auto& e) { return e.second.state == 5; }))
        return cap_unsupported("busy");
    view::ViewGeometry geometry;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        geometry = view::kvm_view_geometry(m_shared->device_list, request.device, *request.monitor, request.window);
    }
    if (KvmSession* s = session_of_device(request.device, false)) {
        if (s->state == 3 || s->state == 4) {
            if (auto err = view_capture_start(s->id, ControlMode::capture, geometry))
                return cap_unsupported(*err);
            return std::nullopt;
        }
    } else if (auto err = switch_to(request.device, false, SwitchOrigin::View)) {
        // No session yet: a switch of origin View asks for one (a refusal of the peer comes back as
        // ConnectFailed); a session still coming up is waited for as it is.
        return cap_unsupported(*err == "closed" ? "kvm_off" : *err);
    }
    m_pending_view = view::PendingView{request.device, geometry};
    emit("kvm:view-mode", {{"deviceId", request.device}, {"state", "pending"}});
    return std::nullopt;
}

std::optional<caps::Cap> KvmController::on_view_input(std::int64_t device, std::vector<in::InputMsg> msgs) {
    if (!m_target || m_target->device != device || m_target->mode == ControlMode::pointer)
        return cap_unsupported("view_not_active");
    const KvmSession* s = find(m_target->session_id);
    if (!s) return cap_unsupported("view_not_active");
    const auto kept = view::kvm_view_input_keep(std::move(msgs));
    // A long list goes as several batches, each of a size every peer takes.
    for (std::size_t at = 0; at < kept.size(); at += view::k_view_batch_messages) {
        const auto end =
            kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), at + view::k_view_batch_messages));
        plane_send(*s, PlaneBatch{{kept.begin() + static_cast<std::ptrdiff_t>(at), end}});
    }
    std::lock_guard lock(m_shared->route.mutex);
    m_shared->route.state.last_input = now();
    return std::nullopt;
}

void KvmController::view_session_ready(const std::string& session_id) {
    const KvmSession* s = find(session_id);
    if (!s || !m_pending_view || m_pending_view->device != s->device_id) return;
    const view::PendingView view = *std::exchange(m_pending_view, std::nullopt);
    if (auto err = view_capture_start(session_id, ControlMode::capture, view.geometry)) {
        k_log.warn("kvm: cihaz {} görüntüsü açılamadı: {}", view.device, *err);
        emit("kvm:view-mode", {{"deviceId", view.device}, {"state", "off"}, {"reason", ctl_safe_code(*err)}});
    }
}

void KvmController::view_pending_drop(std::int64_t device, const std::string& reason) {
    if (!m_pending_view || m_pending_view->device != device) return;
    m_pending_view.reset();
    emit("kvm:view-mode", {{"deviceId", device}, {"state", "off"}, {"reason", ctl_safe_code(reason)}});
}

void KvmController::view_left(const ControlTarget& t) {
    if (t.mode == ControlMode::capture) {
        if (auto cap = m_shared->capture_ref()) (void)cap->view_grab(false);
    }
    emit("kvm:view-mode", {{"deviceId", t.device}, {"state", "off"}});
}

}  // namespace velorn::core::kvm::ctl
