#pragma once
// The questions the rest of the system asks the grants: does a peer presenting a key hold a feature,
// what did a peer grant this device, which usage switches are on. Answers are copies. A null store
// (grants not loaded yet) gives every query its "nothing" answer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::grants {

enum class GrantCheck : std::uint8_t { Allowed = 0, NotGranted = 1, KeyChanged = 2 };

std::optional<Grant> grant_for_peer(GrantsStore* store, std::int64_t device_id);
std::optional<Key32> grant_peer_key(GrantsStore* store, std::int64_t device_id);
// The pinned Base64 text when there is one, else the pinned fingerprint, decides.
bool grant_key_matches(const Grant& grant, const Key32& key);
GrantCheck grant_allows(GrantsStore* store, std::int64_t device_id, const Key32& key, GrantFeature feature);
// The word a refusal is told with: "not_granted" for NotGranted, "key_changed" for KeyChanged, "" when
// allowed.
std::string_view grant_refusal_word(GrantCheck check);
bool grant_any_has_feature(GrantsStore* store, GrantFeature feature);

// What the peer granted this device; empty when its record names another key of this device.
FeatureSet grants_to_me(GrantsStore* store, DeviceDirectory& directory, std::int64_t device_id);
std::vector<std::uint16_t> tunnel_ports_to_me(GrantsStore* store, DeviceDirectory& directory,
                                              std::int64_t device_id);

// All switches on without an entry.
Usage usage_flags(GrantsStore* store, std::int64_t device_id);
std::string usage_key(std::int64_t device_id);

// The features this build can grant: the application's answer, else input to drive.
std::vector<GrantFeature> supported_features();

void set_local_key_fingerprint(DeviceDirectory& directory, const Key32& own_key);

// "grants:changed" {deviceId} to the front end, then every change listener with the id.
void emit_grants_changed(std::int64_t device_id);

}  // namespace velorn::core::grants
