#include "app/src/programs/remote/devices.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/programs/remote/local.hpp"
#include "app/src/programs/remote/state.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/sync/state.hpp"

namespace velorn::app::programs::remote {
namespace {

const OJson* find_device(const OJson& list, std::int64_t id) {
    if (!list.is_object()) return nullptr;
    const auto devices = list.find("devices");
    if (devices == list.end() || !devices->is_array()) return nullptr;
    for (const auto& d : *devices) {
        if (!d.is_object()) continue;
        auto did = d.find("deviceId");
        if (did != d.end() && json_int64(*did) == id) return &d;
    }
    return nullptr;
}

std::set<std::string> device_programs(const OJson& device) {
    std::set<std::string> out;
    const auto rp = device.find("remotePrograms");
    if (rp == device.end() || !rp->is_array()) return out;
    for (const auto& e : *rp) {
        if (e.is_string()) {
            out.insert(e.get<std::string>());
            continue;
        }
        if (!e.is_object()) continue;
        if (auto en = e.find("enabled"); en != e.end() && en->is_boolean() && !en->get<bool>()) continue;
        auto key = e.find("programId");
        if (key == e.end()) key = e.find("id");
        if (key != e.end() && key->is_string()) out.insert(key->get<std::string>());
    }
    return out;
}

OJson copy_or_null(const OJson& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? OJson(nullptr) : *it;
}

}  // namespace

std::int64_t remote_this_device(const OJson& list, std::int64_t device_id) {
    if (list.is_object())
        if (auto t = list.find("thisDeviceId"); t != list.end())
            if (auto id = json_int64(*t)) return *id;
    return device_id;
}

std::set<std::string> remote_devices_parse(const OJson& list, std::int64_t device_id) {
    const auto* d = find_device(list, remote_this_device(list, device_id));
    return d ? device_programs(*d) : std::set<std::string>{};
}

bool remote_devices_lists_device(const OJson& list, std::int64_t device_id) {
    return find_device(list, remote_this_device(list, device_id)) != nullptr;
}

OJson remote_devices_answer(const OJson& list, const std::string& program_id, std::int64_t local_device_id) {
    OJson out = OJson::object();
    out["devices"] = OJson::array();
    const auto this_id = remote_this_device(list, local_device_id);
    if (list.is_object())
        if (auto devices = list.find("devices"); devices != list.end() && devices->is_array())
            for (const auto& d : *devices) {
                OJson e = OJson::object();
                if (!d.is_object()) {
                    e["deviceId"] = nullptr;
                    e["name"] = nullptr;
                    e["platform"] = nullptr;
                    e["online"] = false;
                    e["remoteEnabled"] = false;
                    out["devices"].push_back(std::move(e));
                    continue;
                }
                e["deviceId"] = copy_or_null(d, "deviceId");
                e["name"] = copy_or_null(d, "name");
                e["platform"] = copy_or_null(d, "platform");
                auto online = d.find("online");
                e["online"] = online != d.end() && online->is_boolean() && online->get<bool>();
                auto did = d.find("deviceId");
                e["remoteEnabled"] = did != d.end() && json_int64(*did) && device_programs(d).contains(program_id);
                out["devices"].push_back(std::move(e));
            }
    out["thisDeviceId"] = this_id;
    return out;
}

Coded<std::set<std::string>> remote_devices_refresh(lib::App& app, const RemoteApi& api) {
    auto list = remote_devices_get(api);
    if (!list) return std::unexpected(list.error());
    auto set = remote_devices_parse(*list, api.device_id);
    if (remote_devices_lists_device(*list, api.device_id))
        remote_local_reconcile(app, api.device_id, set);
    remote_enabled_set(app, set);
    return set;
}

void this_device_identity_refresh(lib::App& app) {
    auto feature = app.states().get<sync::SyncFeature>();
    core::sync::SyncState* sync = feature ? &feature->state() : nullptr;
    const auto access = core::ctx::core_service_access();
    const bool app_token = access && access->session_token && !access->session_token->empty();
    std::optional<std::pair<std::int64_t, std::string>> id;
    if (sync)
        id = sync->with([&](const core::sync::SyncRecord& r) -> std::optional<std::pair<std::int64_t, std::string>> {
            const auto& c = r.config;
            // A registered device of a signed-in user; signed out, programs learn no identity.
            if (!c.device_id || !c.device_key || c.device_key->empty()) return std::nullopt;
            if (r.session_token.empty() && !app_token) return std::nullopt;
            const bool blank = !c.name || c.name->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
            return std::pair{*c.device_id, blank ? "#" + std::to_string(*c.device_id) : *c.name};
        });
    if (id) programs::ui::program_device_identity_set(id->first, std::move(id->second));
    else programs::ui::program_device_identity_clear();
}

RemoteState& remote_state(lib::App& app) {
    auto s = app.states().get<RemoteState>();
    if (!s) {
        app.states().manage(std::make_shared<RemoteState>());
        s = app.states().get<RemoteState>();
    }
    return *s;  // the application holds it for its life
}

void remote_enabled_set(lib::App& app, std::set<std::string> programs) {
    auto& s = remote_state(app);
    std::lock_guard lock(s.enabled_mutex);
    s.enabled = std::move(programs);
}

bool remote_program_enabled(lib::App& app, const std::string& program_id) {
    auto& s = remote_state(app);
    std::lock_guard lock(s.enabled_mutex);
    return s.enabled && s.enabled->contains(program_id);
}

bool remote_command_seen_check(lib::App& app, const std::string& id) {
    auto& s = remote_state(app);
    std::lock_guard lock(s.seen_mutex);
    if (std::find(s.seen.begin(), s.seen.end(), id) != s.seen.end()) return false;
    s.seen.push_back(id);
    while (s.seen.size() > 256) s.seen.pop_front();
    return true;
}

}  // namespace velorn::app::programs::remote
