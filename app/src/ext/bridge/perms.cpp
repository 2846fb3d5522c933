#include "app/src/ext/bridge/perms.hpp"

#include <algorithm>
#include <array>

#include "app/src/ext/bridge/args.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ext/permissions.hpp"

namespace velorn::app::ext {
namespace {

std::vector<std::string> declared_keys(const InstallEntry& e) {
    if (!e.manifest) return {};
    auto map = core::ext::manifest_parse_permissions(*e.manifest);
    if (!map) return {};
    return core::ext::permission_names(*map);
}

bool held(const InstallEntry& e, const std::vector<std::string>& declared, const std::string& key) {
    if (std::find(declared.begin(), declared.end(), key) == declared.end()) return false;
    auto it = e.grants.find(key);
    return it != e.grants.end() && it->is_boolean() && it->get<bool>();
}

PermissionNeed key(std::string name, std::optional<std::string> value = {}) {
    return {PermissionNeed::Kind::Key, std::move(name), std::move(value)};
}

struct ExactNeed {
    std::string_view method;
    std::string_view name;
    std::string_view value;  // empty: none
};
constexpr std::array k_exact_needs = {
    ExactNeed{"files.pick", "files", "read"},
    ExactNeed{"files.list", "files", "read"},
    ExactNeed{"files.read", "files", "read"},
    ExactNeed{"files.folders", "files", "read"},
    ExactNeed{"files.write", "files", "write"},
    ExactNeed{"files.mkdir", "files", "write"},
    ExactNeed{"files.remove", "files", "write"},
    ExactNeed{"browser.open", "browser", "open"},
    ExactNeed{"net.requestHost", "net", "user"},
    ExactNeed{"wakeLock.request", "wakeLock", ""},
    ExactNeed{"wakeLock.release", "wakeLock", ""},
    ExactNeed{"clipboard.readText", "clipboard", "read"},
    ExactNeed{"clipboard.writeText", "clipboard", "write"},
    ExactNeed{"shortcuts.register", "shortcuts", "global"},
    ExactNeed{"shortcuts.unregister", "shortcuts", "global"},
    ExactNeed{"notify", "notifications", ""},
    ExactNeed{"print", "print", ""},
    ExactNeed{"vibrate", "vibrate", ""},
    ExactNeed{"idle.watch", "idle", ""},
    ExactNeed{"idle.unwatch", "idle", ""},
    ExactNeed{"profile.get", "velorn.profile", "read"},
    ExactNeed{"system.info", "system", "info"},
    ExactNeed{"share.share", "share", ""},
    ExactNeed{"assistant.ask", "velorn.assistant", "ask"},
    ExactNeed{"downloads.save", "downloads", "write"},
    ExactNeed{"sensors.request", "sensors", ""},
    ExactNeed{"programs.open", "programs", "companion"},
    ExactNeed{"programs.call", "programs", "companion"},
    ExactNeed{"programs.status", "programs", "companion"},
};

struct PrefixNeed {
    std::string_view prefix;
    std::string_view name;
    std::string_view value;
};
constexpr std::array k_prefix_needs = {
    PrefixNeed{"realtime.", "velorn.realtime", ""}, PrefixNeed{"servers.", "velorn.realtime", ""},
    PrefixNeed{"serial.", "serial", ""},           PrefixNeed{"usb.", "usb", ""},
    PrefixNeed{"bluetooth.", "bluetooth", ""},     PrefixNeed{"contacts.", "contacts", "pick"},
    PrefixNeed{"nfc.", "nfc", ""},
};

PermissionNeed need_of(std::string_view name, std::string_view value) {
    if (value.empty()) return key(std::string(name));
    return key(std::string(name), std::string(value));
}

std::string key_text(std::string_view name, std::optional<std::string_view> value) {
    return value ? std::string(name) + "." + std::string(*value) : std::string(name);
}

}  // namespace

bool ext_has_permission(const InstallEntry& e, std::string_view name, std::optional<std::string_view> value) {
    const auto declared = declared_keys(e);
    const std::string n(name);
    if (!value) return held(e, declared, n);
    if (*value == "read" && (name == "files" || name == "velorn.notes" || name == "velorn.cloud"))
        return held(e, declared, n + ".read") || held(e, declared, n + ".write");
    return held(e, declared, n + "." + std::string(*value));
}

BridgeResult<void> ext_require_permission(const InstallEntry& e, std::string_view name,
                                          std::optional<std::string_view> value) {
    if (ext_has_permission(e, name, value)) return {};
    return std::unexpected(permission_required_error(key_text(name, value)));
}

std::optional<std::string> server_path_cloud_scope(std::string_view method, std::string_view path) {
    // Judged as the service reads it: "%63loud%2Fapp" is its "cloud/app".
    std::string p = ascii_lower(percent_decode(path.substr(0, path.find('?'))));
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p == "cloud/app" || p.starts_with("cloud/app/")) return "app";
    if (p == "cloud/shares" || p.starts_with("cloud/shares/")) return "share";
    if (method == "POST" && p.size() > 11 && p.starts_with("cloud/files/") && p.ends_with("/share") &&
        std::count(p.begin(), p.end(), '/') == 3)
        return "share";
    return std::nullopt;
}

namespace {

// The path's segments as the service reads them: up to the query, decoded once, ASCII letters lowered,
// empty and "." segments dropped (an escaped "/" separates as a written one does).
std::vector<std::string> server_path_segments(std::string_view path) {
    const std::string p = ascii_lower(percent_decode(path.substr(0, path.find('?'))));
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= p.size()) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        std::string segment = p.substr(at, end - at);
        if (!segment.empty() && segment != ".") out.push_back(std::move(segment));
        at = end + 1;
    }
    return out;
}

// Which service data a path reaches, by its first segment, and the permission of each: reading with
// GET, anything else writing (mail sends, a connection's secret is a value of its own).
PermissionNeed service_data_need(std::string_view verb, const std::vector<std::string>& segments) {
    if (segments.empty()) return {};
    const bool reads = verb == "GET" || verb == "HEAD";
    const std::string& family = segments.front();
    if (family == "notes") return key("velorn.notes", reads ? "read" : "write");
    if (family == "cloud") return key("velorn.cloud", reads ? "read" : "write");
    if (family == "pool") return key("velorn.clipboard", reads ? "read" : "write");
    if (family == "friends") return key("velorn.friends", "read");
    if (family == "mail") return key("velorn.mail", reads ? "read" : "send");
    if (family == "push") return key("velorn.push");
    if (family == "connections") {
        const bool secret = std::find(segments.begin() + 1, segments.end(), "secret") != segments.end();
        return key("velorn.connections", secret ? "secrets" : "list");
    }
    return {};
}

}  // namespace

PermissionNeed server_path_need(std::string_view method, std::string_view path) {
    std::string verb(method);
    for (char& c : verb)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The app folder and the shares keep their own values, checked before any other scope.
    if (auto scope = server_path_cloud_scope(verb, path)) return key("velorn.cloud", *scope);
    return service_data_need(verb, server_path_segments(path));
}

PermissionNeed method_permission(std::string_view method, const nlohmann::ordered_json& args) {
    if (method == "net.fetch") return {PermissionNeed::Kind::NetHosts, {}, {}};
    if (method == "location.get") return {PermissionNeed::Kind::Location, {}, {}};
    for (const auto& row : k_exact_needs)
        if (row.method == method) return need_of(row.name, row.value);
    for (const auto& row : k_prefix_needs)
        if (method.starts_with(row.prefix)) return need_of(row.name, row.value);
    if (method == "server") {
        std::string verb = "GET";
        if (args.is_object() && args.contains("method") && args["method"].is_string())
            verb = args["method"].get<std::string>();
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return {};
        return server_path_need(verb, args["path"].get<std::string>());
    }
    return {};
}

std::vector<std::string> ext_granted_net_hosts(const InstallEntry& e) {
    if (!e.manifest || !ext_has_permission(e, "net")) return {};
    auto map = core::ext::manifest_parse_permissions(*e.manifest);
    if (!map) return {};
    return core::ext::manifest_net_hosts(*map);
}

std::vector<std::string> ext_user_hosts(const InstallEntry& e) {
    if (!core::ext::ext_allows_user_hosts(e.manifest ? &*e.manifest : nullptr)) return {};
    std::vector<std::string> hosts;
    auto it = e.grants.find("net.user");
    if (it == e.grants.end() || !it->is_object() || !it->contains("hosts") || !(*it)["hosts"].is_array()) return {};
    for (const auto& h : (*it)["hosts"]) {
        if (!h.is_string()) continue;
        std::string host = ascii_lower(h.get<std::string>());
        if (core::ext::public_host_ok(host)) hosts.push_back(std::move(host));
    }
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

std::string ext_host_normalise(std::string_view text) {
    std::string_view host = trim_unicode_space(text);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    return ascii_lower(host);
}

BridgeResult<void> ext_check_method_permission(const InstallEntry& e, const PermissionNeed& need) {
    const bool user_hosts_allowed = core::ext::ext_allows_user_hosts(e.manifest ? &*e.manifest : nullptr);
    switch (need.kind) {
        case PermissionNeed::Kind::None: return {};
        case PermissionNeed::Kind::Key: {
            if (need.name == "net" && need.value == "user") {
                auto it = e.grants.find("net.user");
                const bool granted = it != e.grants.end() && ((it->is_boolean() && it->get<bool>()) || it->is_object());
                if (user_hosts_allowed && granted) return {};
                return std::unexpected(permission_required_error("net.user"));
            }
            // The list of connections is also granted by the permission's array form (key without a value).
            if (need.name == "velorn.connections" && need.value == "list" && ext_has_permission(e, need.name))
                return {};
            return ext_require_permission(e, need.name, need.value ? std::optional<std::string_view>(*need.value)
                                                                   : std::nullopt);
        }
        case PermissionNeed::Kind::Location:
            if (ext_has_permission(e, "location", "approximate") || ext_has_permission(e, "location", "precise"))
                return {};
            return std::unexpected(permission_required_error("location.approximate"));
        case PermissionNeed::Kind::NetHosts:
            if (!ext_granted_net_hosts(e).empty() || !ext_user_hosts(e).empty()) return {};
            return std::unexpected(permission_required_error(user_hosts_allowed ? "net.user" : "net"));
    }
    return {};
}

bool method_needs_visible_page(std::string_view m) {
    for (std::string_view name : {"print", "vibrate", "idle.watch", "share.share", "browser.open", "contacts.pick",
                                  "downloads.save", "sensors.request", "shortcuts.register"})
        if (m == name) return true;
    if (m.starts_with("nfc.")) return m != "nfc.stop";
    if (m.starts_with("serial.") || m.starts_with("usb.") || m.starts_with("bluetooth."))
        return !m.ends_with(".close") && !m.ends_with(".getDevices");
    return false;
}

BridgeResult<void> ext_require_visible_page(const std::unordered_map<std::string, ExtFrame>& frames,
                                            std::string_view ext_id, std::string_view key) {
    auto it = frames.find(std::string(key));
    if (it == frames.end() || it->second.ext_id != ext_id)
        return bridge_fail("ui_only", "Bu yöntem yalnız uygulama sayfasından çağrılır");
    const auto p = it->second.presentation;
    if (p == FramePresentation::Widget || p == FramePresentation::Other)
        return bridge_fail("ui_only",
                           "Bu yöntem yalnız uygulama sayfasından çağrılır (widget ve pencere içi görünümde kapalı)");
    if (!it->second.visible) return bridge_fail("ui_only", "Bu yöntem yalnız uygulama sayfası görünürken çağrılır");
    return {};
}

BridgeResult<void> ext_check_page_caller(ExtState& state, std::string_view ext_id,
                                         const nlohmann::ordered_json& args) {
    std::string owner;
    if (args.is_object()) {
        auto it = args.find("__owner");
        if (it != args.end() && it->is_string()) owner = it->get<std::string>();
    }
    std::lock_guard lock(state.mutex);
    return ext_require_visible_page(state.frames, ext_id, owner);
}

}  // namespace velorn::app::ext
