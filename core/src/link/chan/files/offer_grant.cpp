#include "core/src/link/chan/files/offer_grant.hpp"

#include <memory>
#include <mutex>

#include "core/src/grants/hooks.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/link/chan/files/files_channel.hpp"

namespace velorn::core::link::chan::files {

std::optional<std::string> offer_refusal(std::int64_t device_id, const session::LinkHandle* link) {
    const auto key = link ? link->authenticated_key() : std::nullopt;
    if (!key) return "not_granted";
    auto store = grants::grants_store();
    const auto check = grants::grant_allows(store.get(), device_id, *key, grants::GrantFeature::Files);
    if (check == grants::GrantCheck::Allowed) return std::nullopt;
    return std::string(grants::grant_refusal_word(check));
}

void files_install_grant_watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        grants::add_grants_change_listener(std::make_shared<const grants::GrantsChangeListener>(
                                               [](std::int64_t device_id) { files_end_refused_sets(device_id); }))
            .keep();
    });
}

}  // namespace velorn::core::link::chan::files
