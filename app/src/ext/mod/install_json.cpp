#include "app/src/ext/mod/install_json.hpp"

#include "app/src/ext/mod/manifest_json.hpp"

namespace velorn::app::ext {
namespace {

using ojson = nlohmann::ordered_json;

template <class T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

ojson install_entry_json(const InstallEntry& e) {
    ojson o = ojson::object();
    o["id"] = e.id;
    o["version"] = e.version;
    o["trust"] = e.trust;
    o["dev"] = e.dev;
    o["enabled"] = e.enabled;
    o["disabledHere"] = e.disabled_here;
    o["blocked"] = or_null(e.blocked);
    o["blockedKind"] = or_null(e.blocked_kind);
    o["error"] = or_null(e.error);
    o["grants"] = e.grants;
    o["settings"] = e.settings;
    o["manifest"] = e.manifest ? manifest_to_json(*e.manifest) : ojson(nullptr);
    o["autoUpdate"] = or_null(e.auto_update);
    o["pendingVersion"] = or_null(e.pending_version);
    o["notifyPerMinute"] = e.notify_per_minute;
    o["notifyMutedUntil"] = or_null(e.notify_muted_until);
    o["startOnLaunch"] = e.start_on_launch;
    o["keepAlive"] = e.keep_alive;
    o["dependencyStatus"] = or_null(e.dependency_status);
    o["dependencyIssues"] = e.dependency_issues;
    o["abandoned"] = e.abandoned;
    o["contributes"] = e.contributes;
    o["dependencies"] = e.dependencies;
    o["copyOf"] = or_null(e.copy_of);
    o["instanceOf"] = or_null(e.instance_of);
    o["downgradedFrom"] = or_null(e.downgraded_from);
    return o;
}

std::string ext_registry_to_json(const std::vector<InstallEntry>& entries) {
    ojson a = ojson::array();
    for (const auto& e : entries) a.push_back(install_entry_json(e));
    return a.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace velorn::app::ext
