// Failures reported by the connect road: the events and notices they give, and the layout refreshed
// when a key or a grant was the cause.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/failure_codes.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

void KvmController::on_connect_failed(const ev::ConnectFailed& e) {
    if (e.end == ev::ConnectEnd::Failed) {
        k_log.warn("kvm: {}", e.reason);
        emit_error(e.reason);
        tray();
        return;
    }
    audit("reject", "controller", e.device, e.name, e.reason);
    view_pending_drop(e.device, e.reason);
    if (const auto shown = kvm_failure_code(e.reason, std::nullopt)) {
        emit("kvm:connect-failed",
             {{"deviceId", e.device}, {"name", e.name}, {"reason", shown->code}, {"repair", shown->repair}});
    }
    emit("kvm:rejected", {{"deviceId", e.device}, {"name", e.name}, {"reason", e.reason}});
    if (e.reason == "key_changed" && m_key_change_notified.insert(e.device).second) {
        emit("kvm:notice", {{"code", "key_changed"}, {"deviceId", e.device}, {"name", e.name}});
    }
    if (e.reason == "key_changed" || e.reason == "not_granted") layout_refresh();
    tray();
}

}  // namespace velorn::core::kvm::ctl
