#pragma once
// The questions asked before a first grant of a feature and before a peer's new key is pinned.

#include <string>
#include <string_view>

#include "core/src/grants/feature.hpp"

namespace velorn::core::grants {

struct GrantQuestion {
    std::string title;
    std::string body;
    std::string confirm;
    std::string cancel;
};

std::string_view feature_description(GrantFeature feature, bool english);
GrantQuestion grant_consent_text(std::string_view name, GrantFeature feature, std::string_view fingerprint,
                                 bool english);
GrantQuestion key_change_prompt(std::string_view name, std::string_view fingerprint, bool english);

}  // namespace velorn::core::grants
