#pragma once
// The changes the grant flows make to `mine`, called with the grants lock held. Every change raises
// the version (version + 1 or now, whichever is larger), sets updatedAt and clears published.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/records.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::grants {

// Grants (`on`) or revokes one feature; answers whether the grant changed. Granting needs the key
// ("no_key") and refuses a key that differs from the pinned one ("key_changed").
Result<bool> grants_set_feature(GrantsFile& grants, std::int64_t device_id, const std::string& name,
                                const std::optional<Key32>& key, GrantFeature feature, bool on,
                                std::int64_t now_ms);
bool grants_repin_key(GrantsFile& grants, std::int64_t device_id, const std::string& name, const Key32& key,
                      std::int64_t now_ms);
// A non-empty list adds the tunnel feature, an empty one removes it. "not_granted" without a grant.
Result<bool> grants_set_tunnel_ports(GrantsFile& grants, std::int64_t device_id,
                                     std::vector<std::uint16_t> ports, std::int64_t now_ms);

}  // namespace velorn::core::grants
