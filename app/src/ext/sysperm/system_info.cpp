#include "app/src/ext/sysperm/system_info.hpp"

#include <sys/utsname.h>

#include <cmath>

#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/lib/app.hpp"
#include "platform/include/power_status.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

// The monitor of the main window (the one holding its centre), else the primary one.
std::optional<shell::MonitorInfo> main_monitor(lib::App& app) {
    const auto monitors = app.windows().monitors();
    if (auto g = app.windows().window_geometry("main")) {
        const int cx = g->x + g->width / 2, cy = g->y + g->height / 2;
        for (const auto& m : monitors)
            if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) return m;
    }
    for (const auto& m : monitors)
        if (m.primary) return m;
    return std::nullopt;
}

}  // namespace

std::string os_version_of(std::string_view release) {
    std::string out;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 3 && i < release.size() && release[i] >= '0' && release[i] <= '9') {
        if (parts) out += '.';
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') out += release[i++];
        ++parts;
        if (i < release.size() && release[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    return out;
}

OJson sysperm_system_info(lib::App& app, SyspermState& state) {
    OJson out = OJson::object();
    out["os"] = "linux";
    utsname u{};
    const bool named = ::uname(&u) == 0;
    out["arch"] = named ? std::string(u.machine) : std::string("unknown");
    out["language"] = ext_ui_language_get(state);
    if (named) {
        if (auto v = os_version_of(u.release); !v.empty()) out["osVersion"] = v;
    }
    if (auto m = main_monitor(app)) {
        const double scale = m->scale > 0 ? m->scale : 1.0;
        OJson screen = OJson::object();
        screen["w"] = static_cast<std::int64_t>(std::llround(m->width / scale));
        screen["h"] = static_cast<std::int64_t>(std::llround(m->height / scale));
        screen["dpr"] = std::isfinite(scale) ? OJson(scale) : OJson(nullptr);
        out["screen"] = std::move(screen);
    }
    if (auto power = platform::read_power_status()) {
        OJson battery = OJson::object();
        battery["level"] = power->percent / 100.0;
        battery["charging"] = power->on_mains;
        out["battery"] = std::move(battery);
    }
    return out;
}

}  // namespace velorn::app::ext
