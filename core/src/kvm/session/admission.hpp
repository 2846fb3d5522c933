#pragma once
// Deciding whether a peer may control this device's keyboard and mouse: the grant check (pinned key,
// input feature) and the busy check (a peer stopped moments ago, another session under way).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"

namespace velorn::core::kvm::session {

// Only the ASCII letters and digits of `text`, in order, case kept.
std::string kvm_fingerprint_normalize(std::string_view text);

// Whether a presented fingerprint text names `key`: its verification code written with any separators,
// or the SHA-256 of the key in hexadecimal (either case). Separators alone name nothing.
bool kvm_fingerprint_names_key(const ctx::Key32& key, std::string_view presented);

struct InputGrant {
    grants::GrantCheck check = grants::GrantCheck::NotGranted;
    std::optional<ctx::Key32> key;  // the pinned key when the grant decided
};

// A peer whose link session authenticated `session_key`: its grant must pin that very key and hold the
// input feature. No grant: NotGranted; another key: KeyChanged.
InputGrant kvm_input_grant_check(grants::GrantsStore* store, std::int64_t device_id, const ctx::Key32& session_key);

// A peer known only by the fingerprint text a session record carries (the service's control request).
InputGrant kvm_input_grant_check_text(grants::GrantsStore* store, std::int64_t device_id, std::string_view presented);

// Whether clipboard text may cross with a KVM session's peer, in either direction. The peer controls
// this device (`controlled`): the clipboard grant this device gave it, pinned to the key its session
// proved (none: not permitted). This device controls the peer: the clipboard the peer granted this
// device, and this device's own clipboard switch for that peer.
bool kvm_clipboard_permitted(grants::GrantsStore* store, grants::DeviceDirectory& directory, std::int64_t device_id,
                             const std::optional<ctx::Key32>& session_key, bool controlled);


struct StopEntry {
    std::chrono::steady_clock::time_point at;
    bool cleared = false;  // the flag: the stop no longer counts
};

// "stopped" while the peer's stop is under four whole seconds old (a stop in the future counts as
// recent); "busy" when the peer's state is 1 and this device's identity `self_id` is below the peer's
// id, or the state is above 1; nothing when the request may go on.
std::optional<std::string> kvm_input_busy_check(std::optional<StopEntry> stop, std::chrono::steady_clock::time_point now,
                                                std::int64_t self_id, std::int64_t peer_id, int peer_state);

}  // namespace velorn::core::kvm::session
