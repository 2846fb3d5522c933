#include "core/src/link/chan/files/offer_grant.hpp"

#include "core/src/grants/queries.hpp"
#include "core/src/grants/store.hpp"

namespace velorn::core::link::chan::files {

std::optional<std::string> offer_refusal(std::int64_t device_id, const session::LinkHandle* link) {
    const auto key = link ? link->authenticated_key() : std::nullopt;
    if (!key) return "not_granted";
    auto store = grants::grants_store();
    const auto check = grants::grant_allows(store.get(), device_id, *key, grants::GrantFeature::Files);
    if (check == grants::GrantCheck::Allowed) return std::nullopt;
    return std::string(grants::grant_refusal_word(check));
}

}  // namespace velorn::core::link::chan::files
