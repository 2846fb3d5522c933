// The focus announced at each move of the keyboard and pointer: an entry names the peer, a way back
// this computer (the device left while this computer has no id of its own).

#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

void KvmController::announce_focus(std::int64_t device, std::uint8_t mode) const {
    if (m_ports.focus_announce) m_ports.focus_announce(device, mode);
}

void KvmController::announce_local(std::int64_t left) const {
    std::optional<std::int64_t> self;
    std::optional<std::string> fingerprint;
    {
        std::lock_guard lock(m_shared->identity_mutex);
        self = m_shared->self_device_id;
        if (self) fingerprint = m_shared->self_fingerprint;
    }
    // Unregistered, this computer has no id of its own to name: the device left stands in, so the
    // media still lets go of it.
    announce_focus(self.value_or(left), 0);
}

}  // namespace velorn::core::kvm::ctl
