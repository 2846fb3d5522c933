// The privacy marks of clipboard content.

#include "core/src/clipsync/privacy_markers.hpp"

#include <algorithm>

namespace velorn::core::clipsync {

namespace {

bool offers_target(const std::vector<std::string>& targets, std::string_view name) {
    return std::find(targets.begin(), targets.end(), name) != targets.end();
}

// The 32-bit value of a "may include" mark: 0 (or unreadable) forbids.
bool mark_forbids(const std::optional<std::string>& value) {
    if (!value || value->size() < 4) return true;
    return std::all_of(value->begin(), value->begin() + 4, [](char c) { return c == 0; });
}

}  // namespace

bool clip_content_is_private(const std::vector<std::string>& targets, const TargetReader& read) {
    if (offers_target(targets, k_exclude_target)) return true;
    if (offers_target(targets, k_password_hint_target)) {
        // A hint that cannot be read might be "secret": the content is left alone.
        auto value = read(k_password_hint_target);
        if (!value || *value == "secret") return true;
    }
    for (auto target : {k_history_target, k_cloud_target}) {
        if (offers_target(targets, target) && mark_forbids(read(target))) return true;
    }
    return false;
}

}  // namespace velorn::core::clipsync
