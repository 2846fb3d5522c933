#include "app/src/programs/remote/local.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/programs/remote/state.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::programs::remote {
namespace {

inline constexpr log::Target k_log{"app_lib::program_remote"};
namespace fs = std::filesystem;

}  // namespace

void remote_local_path_ensure(lib::App& app) {
    auto& s = remote_state(app);
    std::lock_guard lock(s.path_mutex);
    if (!s.local_path) s.local_path = app.dirs().data / "program_remote_local.json";
}

std::optional<fs::path> remote_local_path_get(lib::App& app) {
    auto& s = remote_state(app);
    std::lock_guard lock(s.path_mutex);
    return s.local_path;
}

std::optional<std::set<std::string>> remote_local_read(const fs::path& path, std::int64_t device_id) {
    auto text = core::fs::read_state_file(path);
    if (!text) return std::nullopt;
    const auto j = parse_json_or_discarded(*text);
    if (!j.is_object()) return std::nullopt;
    const auto id = j.find("deviceId");
    if (id == j.end() || json_int64(*id) != device_id) return std::nullopt;
    std::set<std::string> out;
    if (auto p = j.find("programs"); p != j.end() && p->is_array())
        for (const auto& e : *p)
            if (e.is_string()) out.insert(e.get<std::string>());
    return out;
}

Result<> remote_local_write(const fs::path& path, std::int64_t device_id, const std::set<std::string>& programs) {
    nlohmann::ordered_json j;
    j["deviceId"] = device_id;
    j["programs"] = nlohmann::ordered_json::array();
    for (const auto& p : programs) j["programs"].push_back(p);  // std::set: ascending byte order
    return core::fs::write_state_file(path, std::string_view(j.dump()));
}

bool remote_local_allows(lib::App& app, std::int64_t device_id, const std::string& program_id) {
    const auto path = remote_local_path_get(app);
    if (!path) return false;
    std::lock_guard lock(remote_state(app).local_mutex);
    const auto record = remote_local_read(*path, device_id);
    return record && record->contains(program_id);
}

bool remote_local_save(lib::App& app, std::int64_t device_id, const std::string& program_id, bool allowed) {
    const auto path = remote_local_path_get(app);
    if (!path) return false;
    std::lock_guard lock(remote_state(app).local_mutex);
    auto set = remote_local_read(*path, device_id).value_or(std::set<std::string>{});
    const bool changed = allowed ? set.insert(program_id).second : set.erase(program_id) > 0;
    std::error_code ec;
    if (!changed && fs::exists(*path, ec)) return true;
    if (auto w = remote_local_write(*path, device_id, set); !w) {
        k_log.warn("[program-remote] yerel kayıt yazılamadı: {}", w.error().text());
        return false;
    }
    return true;
}

void remote_local_reconcile(lib::App& app, std::int64_t device_id, const std::set<std::string>& listed) {
    const auto path = remote_local_path_get(app);
    if (!path) return;
    std::lock_guard lock(remote_state(app).local_mutex);
    const auto record = remote_local_read(*path, device_id);
    if (!record) return;  // no consent given on this device: nothing to keep in line
    std::set<std::string> kept;
    for (const auto& p : *record)
        if (listed.contains(p)) kept.insert(p);
    if (kept.size() == record->size()) return;
    if (auto w = remote_local_write(*path, device_id, kept); !w)
        k_log.warn("[program-remote] yerel kayıt yazılamadı: {}", w.error().text());
}

}  // namespace velorn::app::programs::remote
