#pragma once
// The user's Android phones as the service's device list shows them: name, LAN addresses, static key
// and whether the phone offers its LAN line at all. The companion keeps the last list with its time.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/ctx/app_env.hpp"
#include "core/src/kvm/session/api.hpp"

namespace velorn::app::link::droid {

struct DroidDevice {
    std::string name;                         // at most 80 characters
    std::vector<core::kvm::session::DeviceAddr> addrs;  // private and link-local only, in the service's order
    std::int64_t device_id = 0;
    bool has_key = false;
    core::ctx::Key32 public_key{};
    bool lan = false;  // the phone publishes its "droid_lan" feature
};

struct DroidDeviceCache {
    std::vector<DroidDevice> devices;
    std::set<std::int64_t> ids;      // every device of the list, phones or not
    std::set<std::int64_t> revoked;  // listed devices marked revoked
    std::chrono::steady_clock::time_point fetched_at;
    bool names_self = false;  // the list names this computer: one its lines may be closed by
};

// Whether the entry is marked revoked (`revoked: true` or a `revokedAt`).
bool droid_entry_revoked(const nlohmann::json& entry);

// One entry of the device list: none unless it is an Android device with an integer device id that
// is not marked revoked. Loopback addresses count only with `test_host`.
std::optional<DroidDevice> droid_device_from_json(const nlohmann::json& entry, bool test_host);

// Whether the cache answers for `wanted` at `now`: under `fresh_for` (30 s) old, or under 10 min when
// every wanted device is known and is not a phone.
bool droid_cache_fresh(const DroidDeviceCache& cache, const std::vector<std::int64_t>& wanted,
                       std::chrono::steady_clock::time_point now,
                       std::chrono::milliseconds fresh_for = std::chrono::seconds(30));

}  // namespace velorn::app::link::droid
