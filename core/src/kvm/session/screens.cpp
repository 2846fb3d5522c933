#include "core/src/kvm/session/screens.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "core/src/base/utf8.hpp"

namespace velorn::core::kvm::session {

nlohmann::ordered_json kvm_screen_json(const ScreenDto& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["x"] = s.x;
    out["y"] = s.y;
    out["w"] = s.w;
    out["h"] = s.h;
    if (s.scale) out["scale"] = std::isfinite(*s.scale) ? nlohmann::ordered_json(*s.scale) : nlohmann::ordered_json(nullptr);
    if (s.name) out["name"] = *s.name;
    out["id"] = s.id;
    return out;
}

std::int32_t kvm_scale_pct(std::optional<double> scale) {
    if (!scale) return 100;
    if (std::isnan(*scale)) return 0;
    const double pct = std::round(*scale * 100.0);  // half away from zero
    if (pct >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (pct <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(pct);
}

nlohmann::ordered_json kvm_registration_screens(const std::vector<ScreenDto>& screens, const DesktopBounds& desktop) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    if (screens.empty()) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["id"] = 0;
        one["w"] = std::max<std::int32_t>(desktop.w, 1);
        one["h"] = std::max<std::int32_t>(desktop.h, 1);
        one["x"] = desktop.x;
        one["y"] = desktop.y;
        one["scalePct"] = 100;
        out.push_back(std::move(one));
        return out;
    }
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const ScreenDto& s = screens[i];
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["id"] = s.id.empty() ? std::to_string(i) : cut_chars(s.id, 64);
        one["x"] = s.x;
        one["y"] = s.y;
        one["w"] = s.w;
        one["h"] = s.h;
        one["scalePct"] = kvm_scale_pct(s.scale);
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace velorn::core::kvm::session
