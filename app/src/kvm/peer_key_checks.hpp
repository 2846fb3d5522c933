#pragma once
// Checking and pinning the KVM keys of peers: the entry points of the link code (trust on first use in
// a link session) and the check of a key offered under a grant, which re-pins a changed key only when
// the peer was granted again since it was pinned.

#include <cstdint>
#include <string>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/peer_keys.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// Against the running KVM state; before it exists, against kvm_peer_keys.json (missing: all unknown).
core::kvm::session::KeyState kvm_peer_keys_load(lib::App& app, std::int64_t device_id, const core::ctx::Key32& key);

// Pins the key of a device the running KVM does not know yet and saves the file; a known device and a
// KVM not started change nothing.
void kvm_peer_key_forget(lib::App& app, std::int64_t device_id, const core::ctx::Key32& key);

// The key of a peer offered under its grant version `grant_version` (0 without a grant): the state after
// the check. A re-pin saves the file, is logged and leaves a "key_repinned" audit row.
core::kvm::session::KeyState kvm_peer_key_pin_check(KvmShared& kvm, std::int64_t device_id, const std::string& name,
                                           const core::ctx::Key32& key, std::uint64_t grant_version);

}  // namespace velorn::app::kvm
