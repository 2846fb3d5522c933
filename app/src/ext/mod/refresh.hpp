#pragma once
// Rebuilding the install registry from the service (or the cached installs.json and blocklist.json
// when it cannot be reached): each listed version checked, blocked ones left off, private copies
// registered, developer entries kept, stale remembered hosts pruned. Blocking; one at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::ext {

struct RefreshContext {
    std::string_view app_version;
    std::optional<std::int64_t> device_id;  // this device's id at the service, when registered
    std::function<void()> on_changed;       // emits ext:changed
};

struct InstallsLoaded {
    std::vector<InstallEntry> entries;  // the entries that are no copies, in key order
    // Set when the service answered an install list this device does not take (past the size read of
    // it, "too_large"): the registry was built from the cached list, which is then not current.
    std::optional<Error> list_refused;
};

// "oturum yok" when nobody is signed in, "oturum değişti" when the user changed meanwhile (the
// registry then stays as it was).
Result<InstallsLoaded> ext_load_installs(ExtState& state, core::net::HttpClient& client, const RefreshContext& ctx);

}  // namespace velorn::app::ext
