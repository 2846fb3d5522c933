#include "core/src/kvm/monitors/local_monitors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/src/base/utf8.hpp"

namespace velorn::core::kvm::monitors {
namespace {

constexpr std::int64_t k_max_side = 99'999;
constexpr std::size_t k_label_chars = 56;

std::int32_t sat32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool only_space(std::string_view s) { return trim_unicode_space(s).empty(); }

class ScreenMonitorSource final : public LocalMonitorSource {
public:
    explicit ScreenMonitorSource(std::shared_ptr<platform::screen::ScreenSystem> screens) : m_screens(std::move(screens)) {}
    std::vector<LocalMonitor> local_monitors() override { return kvm_local_monitors(m_screens.get()); }

private:
    std::shared_ptr<platform::screen::ScreenSystem> m_screens;
};

}  // namespace

std::string monitor_label_clean(std::string_view label) {
    std::string kept;
    for (std::size_t i = 0; i < label.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(label, i, len);
        const bool control = c != k_not_scalar && (c < 32 || (c >= 127 && c <= 159));
        if (!control) kept.append(label.substr(i, len));
        i += len;
    }
    return cut_chars(std::string(trim_unicode_space(kept)), k_label_chars);
}

std::vector<RawMonitor> monitor_list_normalize(std::vector<RawMonitor> monitors) {
    std::vector<RawMonitor> out;
    for (auto& m : monitors) {
        if (m.w < 1 || m.w > k_max_side || m.h < 1 || m.h > k_max_side) continue;
        const bool mirror = std::any_of(out.begin(), out.end(), [&](const RawMonitor& o) {
            return o.x == m.x && o.y == m.y && o.w == m.w && o.h == m.h;
        });
        if (!mirror) out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const RawMonitor& a, const RawMonitor& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    return out;
}

std::vector<LocalMonitor> monitor_list_ids(const std::vector<RawMonitor>& normalized) {
    std::vector<LocalMonitor> out;
    std::set<std::string> given;
    for (const auto& m : normalized) {
        std::string base;
        if (!only_space(m.stable_id)) base = monitor_label_clean(m.stable_id);
        if (base.empty() && m.name) base = monitor_label_clean(*m.name);
        if (base.empty()) base = fmt::format("{}x{}", m.w, m.h);
        if (all_digits(base)) base = "m" + base;
        std::string id = base;
        for (int n = 2; given.contains(id); ++n) id = fmt::format("{}#{}", base, n);
        given.insert(id);
        LocalMonitor lm;
        lm.id = id;
        lm.name = m.name;
        lm.x = sat32(m.x);
        lm.y = sat32(m.y);
        lm.w = sat32(m.w);
        lm.h = sat32(m.h);
        lm.scale = m.scale;
        out.push_back(std::move(lm));
    }
    return out;
}

std::vector<LocalMonitor> kvm_local_monitors(const platform::screen::ScreenSystem* screens,
                                             const std::function<std::vector<RawMonitor>()>& fallback) {
    std::vector<RawMonitor> raw;
    if (screens) {
        if (auto listed = screens->monitors()) {
            for (const auto& m : *listed) {
                RawMonitor r;
                r.stable_id = m.id;
                if (!m.name.empty()) r.name = m.name;
                r.x = m.x;
                r.y = m.y;
                r.w = m.w;
                r.h = m.h;
                raw.push_back(std::move(r));
            }
        }
    }
    auto normalized = monitor_list_normalize(std::move(raw));
    if (normalized.empty() && fallback) {
        auto shell = fallback();
        for (auto& m : shell) {
            m.stable_id.clear();
            if (m.scale) m.scale = std::max(*m.scale, 0.1);
        }
        normalized = monitor_list_normalize(std::move(shell));
    }
    return monitor_list_ids(normalized);
}

std::unique_ptr<LocalMonitorSource> screen_monitor_source(std::shared_ptr<platform::screen::ScreenSystem> screens) {
    return std::make_unique<ScreenMonitorSource>(std::move(screens));
}

}  // namespace velorn::core::kvm::monitors
