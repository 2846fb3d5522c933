#include "core/src/kvm/ctl/focus/announce.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/src/base/log.hpp"
#include "core/src/link/session/listeners.hpp"

namespace velorn::core::kvm::ctl::focus {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

// Peers whose malformed announcement was already logged.
struct FocusBadPeers {
    std::mutex mutex;
    std::set<std::int64_t> logged;
};

FocusBadPeers& focus_bad_peers() {
    static FocusBadPeers peers;
    return peers;
}

}  // namespace

void kvm_focus_send(const link::session::LinkState& links, const KvmFocus& focus) {
    const auto record = kvm_focus_record(focus);
    for (const auto& link : links.live_links()) (void)link->send_records({record});
}

void kvm_focus_announce(std::optional<std::int64_t> self, const KvmFocus& focus, const MediaFocus& media,
                        const link::session::LinkState& links) {
    if (media) media(kvm_focus_media_target(self, focus));
    kvm_focus_send(links, focus);
}

void kvm_focus_control_listener(std::int64_t peer_device_id, const link::session::LinkRecord& record) {
    if (record.kind != k_record_kvm_focus) return;
    if (const auto focus = kvm_focus_read(record)) {
        k_log.debug("kvm: eş {} odağı: cihaz {}, kip {}", peer_device_id, focus->device, focus->mode);
        return;
    }
    {
        auto& bad = focus_bad_peers();
        std::lock_guard lock(bad.mutex);
        if (!bad.logged.insert(peer_device_id).second) return;
    }
    k_log.info("kvm: eş {}: bozuk odak kaydı ({} bayt), yok sayıldı", peer_device_id, record.payload.size());
}

void kvm_focus_listen_register() {
    static std::once_flag once;
    std::call_once(once, [] {
        link::session::link_add_control_listener(
            std::make_shared<const link::session::ControlListener>(kvm_focus_control_listener))
            .keep();
    });
}

}  // namespace velorn::core::kvm::ctl::focus
