#include "core/src/ext/permissions.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/src/ext/manifest.hpp"
#include "core/src/ext/text_rules.hpp"

namespace velorn::core::ext {
namespace {

using PJson = nlohmann::ordered_json;
using W = std::string_view;

constexpr W v_true[] = {"true"};
constexpr W v_read_write[] = {"read", "write"};
constexpr W v_net[] = {"list", "userHosts"};
constexpr W v_cloud[] = {"read", "write", "app", "share"};
constexpr W v_read[] = {"read"};
constexpr W v_mail[] = {"read", "send"};
constexpr W v_connections[] = {"list", "secrets"};
constexpr W v_location[] = {"approximate", "precise"};
constexpr W v_capture[] = {"capture"};
constexpr W v_global[] = {"global"};
constexpr W v_open[] = {"open"};
constexpr W v_ask[] = {"ask"};
constexpr W v_info[] = {"info"};
constexpr W v_write[] = {"write"};
constexpr W v_pick[] = {"pick"};
constexpr W v_companion[] = {"companion"};

constexpr PermissionRow k_permission_table[] = {
    {"notifications", v_true},
    {"background", v_true},
    {"startup", v_true},
    {"clipboard", v_read_write},
    {"net", v_net},
    {"files", v_read_write},
    {"velorn.notes", v_read_write},
    {"velorn.cloud", v_cloud},
    {"velorn.clipboard", v_read_write},
    {"velorn.friends", v_read},
    {"velorn.mail", v_mail},
    {"velorn.connections", v_connections},
    {"velorn.push", v_true},
    {"velorn.realtime", v_true},
    {"camera", v_true},
    {"microphone", v_true},
    {"location", v_location},
    {"screen", v_capture},
    {"shortcuts", v_global},
    {"browser", v_open},
    {"wakeLock", v_true},
    {"velorn.profile", v_read},
    {"velorn.assistant", v_ask},
    {"system", v_info},
    {"idle", v_true},
    {"downloads", v_write},
    {"share", v_true},
    {"print", v_true},
    {"sensors", v_true},
    {"vibrate", v_true},
    {"contacts", v_pick},
    {"nfc", v_true},
    {"bluetooth", v_true},
    {"usb", v_true},
    {"serial", v_true},
    {"programs", v_companion},
};

constexpr std::size_t k_reason_max = 200;
constexpr std::size_t k_max_hosts = 20;

Error perm_fault(std::string text) { return Error::message("velorn.json: " + std::move(text)); }

bool row_has(const PermissionRow& row, std::string_view word) {
    return std::find(row.values.begin(), row.values.end(), word) != row.values.end();
}

// `reason` as a text: {tr, en?} or [tr] / [tr, en], en may be null.
std::optional<Text> reason_text(const PJson& v) {
    Text t;
    auto take_en = [&](const PJson& en) {
        if (en.is_null()) return true;
        if (!en.is_string()) return false;
        t.en = en.get<std::string>();
        return true;
    };
    if (v.is_object()) {
        bool has_tr = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "tr") {
                if (!it->is_string()) return std::nullopt;
                t.tr = it->get<std::string>();
                has_tr = true;
            } else if (it.key() == "en") {
                if (!take_en(*it)) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        if (!has_tr) return std::nullopt;
        return t;
    }
    if (v.is_array() && (v.size() == 1 || v.size() == 2) && v[0].is_string()) {
        t.tr = v[0].get<std::string>();
        if (v.size() == 2 && !take_en(v[1])) return std::nullopt;
        return t;
    }
    return std::nullopt;
}

// The key the value grants under `row`, or none when the row does not admit it.
std::optional<std::string> granted_key(const PermissionRow& row, const PJson& v) {
    const std::string name(row.name);
    if (v.is_boolean()) {
        if (v.get<bool>() && row_has(row, "true")) return name;
        return std::nullopt;
    }
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (row_has(row, s)) return name + "." + s;
        return std::nullopt;
    }
    if (v.is_array()) {
        if (!row_has(row, "list") || v.empty() || v.size() > k_max_hosts) return std::nullopt;
        for (const auto& host : v)
            if (!host.is_string() || !public_host_ok(host.get_ref<const std::string&>())) return std::nullopt;
        return name;
    }
    if (v.is_object()) {
        if (row_has(row, "userHosts") && v.size() == 1 && v.contains("userHosts") && v["userHosts"] == true)
            return name + ".user";
        return std::nullopt;
    }
    return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A label that address parsers read as a number: decimal, or "0x" hexadecimal.
bool numeric_label(std::string_view label) {
    if (all_digits(label)) return true;
    if (label.size() >= 2 && label[0] == '0' && label[1] == 'x') {
        return std::all_of(label.begin() + 2, label.end(),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }
    return false;
}

}  // namespace

std::span<const PermissionRow> permission_table() { return k_permission_table; }

Result<PermissionMap> manifest_parse_permissions(const Manifest& m) {
    PermissionMap map;
    for (const auto& item : m.permissions) {
        const auto reason = item.find("reason");
        if (reason == item.end()) return std::unexpected(perm_fault("her izinde reason{tr} zorunlu"));
        const auto text = reason_text(*reason);
        if (!text) return std::unexpected(perm_fault("reason {tr, en?} olmalı"));
        if (!text_within(*text, k_reason_max)) return std::unexpected(perm_fault("reason.tr zorunlu, ≤ 200"));
        if (item.size() != 2) return std::unexpected(perm_fault("izin öğesinde tek izin anahtarı olmalı"));
        auto member = item.begin();
        if (member.key() == "reason") ++member;
        const auto& name = member.key();
        const auto table = permission_table();
        const auto row =
            std::find_if(table.begin(), table.end(), [&](const PermissionRow& r) { return r.name == name; });
        if (row == table.end()) return std::unexpected(perm_fault(fmt::format("bilinmeyen izin {}", name)));
        auto key = granted_key(*row, member.value());
        if (!key) return std::unexpected(perm_fault(fmt::format("{} izninin değeri geçersiz", name)));
        if (map.contains(*key)) return std::unexpected(perm_fault(fmt::format("{} iki kez", *key)));
        map.emplace(std::move(*key), member.value());
    }
    if (m.shared && !m.shared->imports.empty()) map.emplace("shared", true);
    return map;
}

std::vector<std::string> permission_names(const PermissionMap& map) {
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const auto& [k, v] : map) names.push_back(k);
    return names;
}

std::vector<std::string> manifest_net_hosts(const PermissionMap& map) {
    std::vector<std::string> hosts;
    const auto net = map.find("net");
    if (net == map.end() || !net->second.is_array()) return hosts;
    for (const auto& h : net->second)
        if (h.is_string()) hosts.push_back(ascii_lower(h.get_ref<const std::string&>()));
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

bool public_host_ok(std::string_view host) {
    const std::string h = ascii_lower(host);
    if (h.empty() || h.size() > 253 || h.find('.') == std::string::npos) return false;
    unsigned char addr[16];
    if (inet_pton(AF_INET, h.c_str(), addr) == 1 || inet_pton(AF_INET6, h.c_str(), addr) == 1) return false;
    for (const std::string_view suffix : {".localhost", ".local", ".internal"})
        if (h.ends_with(suffix)) return false;
    bool every_label_numeric = true;
    std::size_t start = 0;
    std::string_view last;
    for (;;) {
        const auto dot = h.find('.', start);
        const std::string_view label =
            std::string_view(h).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        every_label_numeric = every_label_numeric && numeric_label(label);
        last = label;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    // Names such as 127.1 or 0x7f.0x1 are read as IPv4 addresses by resolvers and URL parsers.
    if (every_label_numeric) return false;
    return std::any_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool ext_allows_user_hosts(const Manifest* m) {
    if (!m) return false;
    const auto map = manifest_parse_permissions(*m);
    return map && map->contains("net.user");
}

}  // namespace velorn::core::ext
