#include "core/src/link/settings/link_settings.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::link::settings {
namespace {

constexpr const char* k_member = "lockSecureOnView";

struct Cell {
    std::mutex mutex;
    std::optional<LinkSettings> value;
};

Cell& cell() {
    static Cell* c = new Cell();  // process-wide, never freed
    return *c;
}

}  // namespace

LinkSettings read_link_settings(const std::filesystem::path& folder) {
    auto text = fs::read_state_file(folder / k_link_settings_file);
    if (!text || !json_depth_within(*text)) return {};
    // Other members may be anything, repeated or not; ours must come at most once.
    int seen = 0;
    auto count_ours = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == k_member) ++seen;
        return true;
    };
    const nlohmann::json value = nlohmann::json::parse(*text, count_ours, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || seen > 1) return {};
    auto it = value.find(k_member);
    if (it == value.end()) return {};
    if (!it->is_boolean()) return {};
    return LinkSettings{it->get<bool>()};
}

Result<> write_link_settings(const std::filesystem::path& folder, const LinkSettings& settings) {
    nlohmann::ordered_json j;
    j[k_member] = settings.lock_secure_on_view;
    return fs::write_json_pretty(folder / k_link_settings_file, j);
}

void ensure_link_settings(const std::filesystem::path& folder) {
    Cell& c = cell();
    {
        std::lock_guard lock(c.mutex);
        if (c.value) return;
    }
    const LinkSettings read = read_link_settings(folder);  // outside the lock: it reads the disk
    std::lock_guard lock(c.mutex);
    if (!c.value) c.value = read;
}

bool link_settings() {
    Cell& c = cell();
    std::lock_guard lock(c.mutex);
    return c.value ? c.value->lock_secure_on_view : true;
}

}  // namespace velorn::core::link::settings
