// Taking the drive grant away closes the peer's open file-system channels at once, instead of
// leaving an opened channel serving until the link ends.

#include <mutex>

#include "core/src/grants/queries.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/link/chan/fs/server.hpp"

namespace velorn::core::link::chan::fs {

void fs_install_grant_watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        grants::add_grants_change_listener(
            std::make_shared<const grants::GrantsChangeListener>([](std::int64_t device_id) {
                for (const auto peer : fs_server_peers()) {
                    if (device_id != 0 && peer != device_id) continue;
                    auto grant = grants::grant_for_peer(grants::grants_store().get(), peer);
                    if (!grant || !grant->features.has(grants::GrantFeature::Drive)) fs_server_close_peer(peer);
                }
            }))
            .keep();
    });
}

}  // namespace velorn::core::link::chan::fs
