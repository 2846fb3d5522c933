#include "app/src/kvm/peer_key_checks.hpp"

#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/data_dir.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};

void save_keys(KvmShared& kvm) {
    if (auto saved = kvm.save_keys(); !saved)
        k_log.warn("kvm: sabitlenmiş anahtarlar kaydedilemedi: {}", saved.error().text());
}

}  // namespace

core::kvm::session::KeyState kvm_peer_keys_load(lib::App& app, std::int64_t device_id, const core::ctx::Key32& key) {
    if (auto kvm = app.states().get<KvmShared>())
        return kvm->with_keys([&](core::kvm::session::PeerKeys& keys) { return keys.check(device_id, key); });
    return core::kvm::session::kvm_peer_keys_read(core::kvm::session::kvm_data_dir(app.dirs().data)).check(device_id, key);
}

void kvm_peer_key_forget(lib::App& app, std::int64_t device_id, const core::ctx::Key32& key) {
    auto kvm = app.states().get<KvmShared>();
    if (!kvm) return;
    const bool pinned = kvm->with_keys([&](core::kvm::session::PeerKeys& keys) {
        if (keys.check(device_id, key) != core::kvm::session::KeyState::Unknown) return false;
        keys.pin(device_id, key);
        return true;
    });
    if (!pinned) return;
    save_keys(*kvm);
    k_log.info("kvm: {} anahtarı Vevur Edev oturumunda sabitlendi", device_id);
}

core::kvm::session::KeyState kvm_peer_key_pin_check(KvmShared& kvm, std::int64_t device_id, const std::string& name,
                                           const core::ctx::Key32& key, std::uint64_t grant_version) {
    const auto before = kvm.with_keys([&](core::kvm::session::PeerKeys& keys) { return keys.check(device_id, key); });
    const auto [after, changed] =
        kvm.with_keys([&](core::kvm::session::PeerKeys& keys) { return keys.repin(device_id, key, grant_version); });
    if (changed) save_keys(kvm);
    if (before == core::kvm::session::KeyState::Different && after == core::kvm::session::KeyState::Same) {
        k_log.info("kvm: cihaz {} yeni anahtarı, izin yeniden yazıldığı için sabitlendi (izin sürümü {})", device_id,
                   grant_version);
        (void)core::kvm::session::kvm_audit_append(
            kvm.dir(), core::kvm::session::kvm_audit_row("key_repinned", "controller", device_id, name, "regranted", 0));
    }
    return after;
}

}  // namespace velorn::app::kvm
