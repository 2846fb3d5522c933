// The input-channel dispatcher: a peer's messages, its status and its end of the channel.

#include "core/src/kvm/ctl/controller.hpp"

#include "core/src/base/log.hpp"
#include "core/src/kvm/ctl/device_records.hpp"

namespace velorn::core::kvm::ctl {
namespace {

inline constexpr log::Target k_log{"core::kvm"};
using std::chrono::seconds;
namespace in = kvm::input;

std::string end_reason_word(std::uint8_t code) {
    switch (code) {
        case 1:
            return "emergency";
        case 2:
            return "idle";
        case 3:
            return "timeout";
        case 4:
            return "error";
        case 5:
            return "revoked";
        case 6:
            return "busy";
        default:
            return "user";
    }
}

struct FailureText {
    const char* text;
    bool entry_refused;
};
FailureText peer_failure_text(std::uint16_t code) {
    switch (code) {
        case 1:
            return {"wayland_remote_failed", false};
        case 2:
            return {"wayland_remote_pending", false};
        case 4:
            return {"no_emergency", false};
        case 5:
            return {"wayland_no_remote_desktop", false};
        case 6:
            return {"no_input_permission", true};
        case 7:
            return {"mac_accessibility_denied", true};
        case 8:
            return {"android_a11y_off", true};
        default:
            return {"inject_failed", false};
    }
}

}  // namespace

void KvmController::route_input(const std::string& session_id, bool peer_controls,
                                std::vector<kvm::input::InputMsg>& batch) {
    for (auto& msg : batch) {
        const bool ended = std::visit(
            [&](auto& m) -> bool {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, in::Enter>) {
                    if (KvmSession* s = find(session_id); s && peer_controls) clip_offer_welcome(*s);
                } else if constexpr (std::is_same_v<T, in::ReleaseAll>) {
                    // The controlling peer took its pointer back: this computer's clipboard goes to it.
                    if (peer_controls && (m.reason == 0 || m.reason == 2)) clipboard_handover(session_id);
                } else if constexpr (std::is_same_v<T, in::Leave>) {
                    if (!peer_controls) on_edge_exit(session_id, m);
                } else if constexpr (std::is_same_v<T, in::InputState>) {
                    if (!peer_controls) on_peer_status(session_id, m);
                } else if constexpr (std::is_same_v<T, in::End>) {
                    return on_end(session_id, peer_controls, m.code);
                } else if constexpr (std::is_same_v<T, in::ClipOffer>) {
                    on_clip_offer(session_id, m);
                } else if constexpr (std::is_same_v<T, in::ClipChunk>) {
                    on_clip_chunk(session_id, m);
                } else if constexpr (std::is_same_v<T, in::ClipResult>) {
                    // Only the answer to this side's last offer, once: the peer cannot flood the page.
                    KvmSession* s = find(session_id);
                    if (!s || m.id == 0 || m.id != s->clip_seq || s->clip_answered == m.id) return false;
                    s->clip_answered = m.id;
                    emit("kvm:clipboard", {{"direction", "out"}, {"ok", m.accepted}});
                } else if constexpr (std::is_same_v<T, in::Grants>) {
                    if (const KvmSession* s = find(session_id); s && m_ports.grants_apply) {
                        m_ports.grants_apply(s->device_id, m.bytes);
                    }
                }
                return false;
            },
            msg);
        if (ended) return;  // the rest of the batch is dropped unread
    }
}

void KvmController::on_peer_status(const std::string& session_id, const kvm::input::InputState& st) {
    KvmSession* s = find(session_id);
    // Whether this status gets its line, after saying how many of the last interval did not.
    const auto logged = [this] {
        const log::LogBurst::Take take = m_status_log.take(now());
        if (take.unlogged > 0) k_log.info("kvm: hedeflerin {} durum satırı daha yazılmadı", take.unlogged);
        return take.log;
    };
    if (st.state != 7) {
        if (s) s->remote_status = st.state;
        if (logged()) k_log.info("kvm: hedef durumu {} (oturum {})", st.state, session_id);
        if (st.state != 0 && m_target && m_target->session_id == session_id) {
            leave_target(3, std::nullopt);
            emit("kvm:notice", {{"code", "remote_secure"}, {"name", s ? s->name : ""}, {"status", st.state}});
        }
        return;
    }
    const FailureText f = peer_failure_text(st.extra);
    if (!f.entry_refused) {
        if (logged()) k_log.warn("kvm: hedef oturumu kuramadı: {} (oturum {})", f.text, session_id);
        if (s) s->end_reason = f.text;
        return;
    }
    if (!s) return;
    const std::int64_t device = s->device_id;
    if (m_target && m_target->session_id == session_id) leave_target(0, std::nullopt);
    // The same refusal while it still blocks the device was told already: a peer repeating it gets
    // no notice, log line or layout work a message.
    if (const auto gate = m_permission_gate.find(device);
        gate != m_permission_gate.end() && gate->second.reason == f.text && now() < gate->second.until)
        return;
    k_log.warn("kvm: cihaz {} girişi reddetti: {} (oturum {}) → yerele dönülüyor", device, f.text,
               session_id);
    std::string detail;
    {
        std::lock_guard lock(m_shared->devices_mutex);
        detail = kvm_device_input_detail(m_shared->device_list, device);
    }
    m_permission_gate[device] = PermissionGate{f.text, std::move(detail), now() + seconds(60)};
    emit("kvm:notice", {{"code", "no_input"}, {"deviceId", device}, {"reason", f.text}});
    layout_refresh();
}

bool KvmController::on_end(const std::string& session_id, bool peer_controls, std::uint8_t code) {
    const KvmSession* s = find(session_id);
    if (!peer_controls && code == 6 && s && s->established) {
        k_log.info("kvm: oturum {} hedefte yeni girdi kanalına devredildi", session_id);
        end_control(session_id, true, 6, "replaced", false, false);
        return true;
    }
    const std::optional<std::int64_t> device = s ? std::optional(s->device_id) : std::nullopt;
    end_control(session_id, false, 0, end_reason_word(code), true, true);
    if (device && (code == 0 || code == 1)) mark_user_stopped(*device, true);
    return true;
}

}  // namespace velorn::core::kvm::ctl
