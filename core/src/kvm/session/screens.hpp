#pragma once
// This computer's screens as the KVM sees them: one screen record (the commands' and the layout's
// form), the registration's "screens" array built from them, and the whole-desktop stand-in used
// when no screen is reported.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velorn::core::kvm::session {

struct ScreenDto {
    std::string id;  // may be empty
    std::optional<std::string> name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    std::optional<double> scale;
};

// {"x", "y", "w", "h", "scale"? (null when not finite), "name"?, "id"}.
nlohmann::ordered_json kvm_screen_json(const ScreenDto& screen);

// The desktop's bounding rectangle, for the one stand-in screen.
struct DesktopBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
};

// The registration's screens: per screen {"id" (cut to 64 characters; its position when empty),
// "x", "y", "w", "h", "scalePct"}; with no screen one {"id": 0, "w", "h" (each at least 1), "x", "y",
// "scalePct": 100} from the desktop's bounds.
nlohmann::ordered_json kvm_registration_screens(const std::vector<ScreenDto>& screens, const DesktopBounds& desktop);

// A scale factor as a whole percentage: rounded half away from zero, clamped to 32 bits, NaN 0,
// none 100.
std::int32_t kvm_scale_pct(std::optional<double> scale);

}  // namespace velorn::core::kvm::session
