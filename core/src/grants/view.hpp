#pragma once
// The record every grant command answers with: the grants in both directions with their key flags,
// the usage switches, the state of the server synchronisation and the features this build offers.

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/store.hpp"

namespace velorn::core::grants {

// Built fresh from the store (null: not loaded) and the directory; the directory's lock is taken first.
nlohmann::ordered_json build_grants_view(GrantsStore* store, DeviceDirectory& directory);
// The same on the process-wide store and directory.
nlohmann::ordered_json build_grants_view();

}  // namespace velorn::core::grants
