// The local capture: its start, its errors, view mode turned off, and a peer's refused input here.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
using std::chrono::seconds;

}  // namespace

void KvmController::emit_error(const std::string& code) {
    m_last_error = code;
    if (!m_error_throttle.admit(code, now())) return;
    emit("kvm:error", {{"code", code}, {"message", code}});
}

void KvmController::on_capture_error(const std::string& text) {
    k_log.warn("kvm: yakalama kaybı: {}", text);
    if (m_target) leave_target(0, std::nullopt);
    if (text != "fatal" && text != "denied") return;
    view_mode_off();
    m_capture_retry_at = text == "fatal" ? now() : now() + seconds(31'536'000);
    emit_error(text == "denied" ? "wayland_denied" : "capture_failed");
    tray();
}

void KvmController::view_mode_off() {
    if (m_target) leave_target(0, std::nullopt);
    std::shared_ptr<CapturePort> cap;
    {
        std::lock_guard lock(m_shared->capture_mutex);
        cap = std::move(m_shared->capture);
    }
    if (cap) cap->stop();
}

void KvmController::on_input_refused(const ev::InputRefused& e) {
    const KvmSession* s = find(e.session_id);
    const std::string& name = s ? s->name : e.name;
    k_log.warn("kvm: oturum {}: {} girmek istedi, girdi üretilemiyor ({}) → reddedildi", e.session_id, name, e.reason);
    if (m_ports.caps_recheck) m_ports.caps_recheck();
    auto& shown = m_notices_shown["refused_here"];
    if (shown == e.reason) return;
    shown = e.reason;
    emit("kvm:notice", {{"code", "input_refused_here"}, {"name", name}, {"reason", e.reason}});
}

void KvmController::local_capture_start() {
    if (!m_ports.capture_start) return;
    auto started = m_ports.capture_start(k_capture_full);
    if (!started) {
        k_log.warn("kvm: yakalama başlatılamadı: {}", started.error());
        m_capture_retry_at = now();
        const std::string code =
            started.error().find("permission") != std::string::npos ? "permission" : "capture_failed";
        auto& shown = m_notices_shown["capture"];
        if (shown != code) {
            shown = code;
            emit_error(code);
        } else {
            m_last_error = code;
        }
        return;
    }
    const auto cap = *started;
    const DesktopRect bounds = cap->desktop_bounds();
    {
        std::lock_guard lock(m_shared->route.mutex);
        m_shared->route.state.desktop_bounds = bounds;
    }
    {
        std::lock_guard lock(m_shared->capture_mutex);
        m_shared->capture = cap;
    }
    layout_refresh();
    m_notices_shown.erase("capture");
    k_log.info("kvm: yakalama başladı");
}

}  // namespace velorn::core::kvm::ctl
