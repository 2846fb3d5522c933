#include "app/src/link/indicator/position.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/src/link/indicator/page.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::link::indicator {
namespace {

constexpr std::uint64_t k_indicator_file_max_bytes = 4096;

std::optional<int> position_member(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(i);
}

nlohmann::json position_value(const std::optional<int>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

}  // namespace

IndicatorPosition indicator_position_read(const std::filesystem::path& file) {
    // a position is some dozens of bytes: a larger file is none
    const auto text = core::fs::read_file(file, {.max_bytes = k_indicator_file_max_bytes});
    if (!text) return {};
    const auto doc = parse_json_or_discarded(*text);
    IndicatorPosition p;
    if (doc.is_object()) {
        auto member = [&](const char* key) { return doc.contains(key) ? position_member(doc[key]) : std::nullopt; };
        return {member("x"), member("y"), member("kx"), member("ky")};
    }
    if (doc.is_array() && doc.size() == 4) return {position_member(doc[0]), position_member(doc[1]),
                                                   position_member(doc[2]), position_member(doc[3])};
    return p;
}

void indicator_position_write(const std::filesystem::path& file, const IndicatorPosition& p) {
    nlohmann::ordered_json doc{{"x", position_value(p.x)}, {"y", position_value(p.y)},
                               {"kx", position_value(p.kx)}, {"ky", position_value(p.ky)}};
    (void)core::fs::write_state_file(file, doc.dump(), core::fs::FileMode::Keep, k_indicator_file_max_bytes);
}

std::optional<std::pair<int, int>> indicator_place(std::vector<shell::MonitorInfo> monitors,
                                                   const IndicatorPosition& saved, int width) {
    if (monitors.empty()) return std::nullopt;
    std::stable_partition(monitors.begin(), monitors.end(), [](const shell::MonitorInfo& m) { return m.primary; });
    if (saved.x && saved.y) {
        const std::int64_t x = *saved.x, y = *saved.y;
        for (const auto& m : monitors) {
            const std::int64_t w = static_cast<std::int64_t>(width) * m.scale;
            const std::int64_t h = static_cast<std::int64_t>(k_indicator_height) * m.scale;
            if (x < m.x || x + w > m.x + m.width || y < m.y || y + h > m.y + m.height) continue;
            return std::pair{*saved.x, static_cast<int>(std::max<std::int64_t>(y, m.y + 56LL * m.scale))};
        }
    }
    const auto& m = monitors.front();
    return std::pair{m.x + m.width - width * m.scale - 24 * m.scale,
                     m.y + m.height - k_indicator_height * m.scale - 72 * m.scale};
}

}  // namespace velorn::app::link::indicator
