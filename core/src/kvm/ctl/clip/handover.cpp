// The clipboard hand-over at a switch: copied files offered over the link first, then this computer's
// text, after the switch, permission and Secure Area checks.

#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

void KvmController::clipboard_handover(const std::string& session_id) {
    // Copied files go over the link's file channel, which holds its own grant and privacy checks;
    // the checks below are the text's.
    if (const KvmSession* s = find(session_id); s && s->link && m_ports.clipboard_files_offer)
        m_ports.clipboard_files_offer(s->device_id);
    const kvm::session::Settings settings = m_shared->settings_copy();
    if (!settings.clipboard) return;
    if (!clipboard_permitted(session_id)) return;
    KvmSession* s = find(session_id);
    if (!s) return;
    if (s->controlled && m_ports.secure_unlocked && m_ports.secure_unlocked()) {
        emit("kvm:clipboard", {{"direction", "out"}, {"ok", false}, {"reason", "secure_session"}});
        return;
    }
    const std::uint32_t offer_id = ++s->clip_seq;
    if (m_ports.clipboard_send) {
        m_ports.clipboard_send(ClipSendJob{session_id, s->plane, s->clip_in_digest,
                                           std::size_t{settings.clip_max_kib} * 1024, offer_id});
    }
}

}  // namespace velorn::core::kvm::ctl
