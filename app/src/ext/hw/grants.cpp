#include "app/src/ext/hw/grants.hpp"

#include <algorithm>
#include <cmath>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/hid.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "app/src/ext/hw/usb.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "core/src/base/log.hpp"
#include "core/src/secret_store/base64.hpp"
#include "platform/include/hw/serial_ports.hpp"

#include <filesystem>
#include <mutex>

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw"};

struct KindRow {
    HwKind kind;
    std::string_view name, permission, prefix, method_prefix, close_event;
};
constexpr KindRow k_kinds[] = {
    {HwKind::Serial, "serial", "serial", "sp", "serial.", "serial.closed"},
    {HwKind::Usb, "usb", "usb", "usb", "usb.", "usb.closed"},
    {HwKind::Hid, "hid", "usb", "hid", "usb.hid.", "usb.hid.closed"},
    {HwKind::Bluetooth, "bluetooth", "bluetooth", "ble", "bluetooth.", "bluetooth.disconnected"},
};
const KindRow& row(HwKind k) { return k_kinds[static_cast<int>(k)]; }

}  // namespace

std::string_view hw_kind_name(HwKind k) { return row(k).name; }
std::string_view hw_kind_permission(HwKind k) { return row(k).permission; }
std::string_view hw_kind_prefix(HwKind k) { return row(k).prefix; }
std::string_view hw_kind_method_prefix(HwKind k) { return row(k).method_prefix; }
std::string_view hw_kind_close_event(HwKind k) { return row(k).close_event; }
std::optional<HwKind> hw_kind_from_name(std::string_view name) {
    for (const auto& r : k_kinds)
        if (r.name == name) return r.kind;
    return std::nullopt;
}
std::string hw_method_op(std::string_view method, HwKind k) {
    const auto p = row(k).method_prefix.size();
    return method.size() >= p ? std::string(method.substr(p)) : std::string();
}

namespace {

struct AutomationSerialPorts {
    std::mutex mutex;
    std::vector<std::string> paths;
};
AutomationSerialPorts& automation_serial_ports() {
    static AutomationSerialPorts ports;
    return ports;
}

}  // namespace

void hw_set_automation_serial_ports(std::vector<std::string> paths) {
    auto& ports = automation_serial_ports();
    std::lock_guard lock(ports.mutex);
    ports.paths = std::move(paths);
}

HwState::HwState() {
    serial_ports = []() -> BridgeResult<std::vector<SerialPortEntry>> {
        auto ports = platform::serial_ports_list();
        if (!ports) return bridge_fail("device_error", "Seri portlar listelenemedi: " + ports.error());
        std::vector<SerialPortEntry> out;
        for (auto& p : *ports)
            out.push_back({std::move(p.path), std::move(p.type), p.vendor_id, p.product_id, std::move(p.manufacturer),
                           std::move(p.product)});
        auto& extra = automation_serial_ports();
        std::lock_guard lock(extra.mutex);
        for (const auto& path : extra.paths) {
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) out.push_back({path, "other", std::nullopt, std::nullopt, {}, {}});
        }
        return out;
    };
}
HwState::~HwState() { close_all(); }

void HwState::close_all() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(serial_mutex);
        for (const auto& [id, h] : serial) ids.push_back(id);
    }
    for (const auto& id : ids) serial_close(*this, id);
    ids.clear();
    {
        std::lock_guard lock(hid_mutex);
        for (const auto& [id, h] : hid) ids.push_back(id);
    }
    for (const auto& id : ids) hid_close(*this, id);
    // Connections, then the watcher and the adapter, whose thread delivers their signals.
    ids.clear();
    {
        std::lock_guard lock(ble_mutex);
        for (const auto& [id, c] : ble) ids.push_back(id);
    }
    for (const auto& id : ids) ble_close(*this, id, false);
    std::lock_guard lock(ble_central_mutex);
    ble_watcher.reset();
    ble_adapter_handle.reset();
}

void hw_stop_all(lib::App& app) {
    if (auto s = app.states().get<HwState>()) s->close_all();
}

std::shared_ptr<HwState> hw_state(lib::App& app) {
    if (auto s = app.states().get<HwState>()) return s;
    app.states().manage(std::make_shared<HwState>());
    return app.states().get<HwState>();
}

BridgeResult<InstallEntry> hw_check_access(lib::App& app, const std::string& ext_id, HwKind kind) {
    auto state = app.states().get<ExtState>();
    auto entry = state ? ext_find_install(*state, ext_id) : std::nullopt;
    if (!entry) return bridge_fail("not_installed", "Uzantı kurulu değil");
    if (entry->blocked || entry->error || !entry->enabled || !entry->manifest)
        return bridge_fail("disabled", "Uzantı durduruldu");
    if (entry->copy_of) return bridge_fail("forbidden", "Gizli kopya cihaza erişemez");
    const std::string perm(hw_kind_permission(kind));
    if (!ext_has_permission(*entry, perm)) return std::unexpected(permission_required_error(perm));
    return std::move(*entry);
}

std::string hw_owner_arg(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return {};
    auto it = args.find("__owner");
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

BridgeResult<HandleArg> hw_handle_arg(lib::App& app, const InstallEntry& caller, HwKind kind,
                                      const nlohmann::ordered_json& args) {
    if (!args.is_object() || !args.contains("id") || !args["id"].is_string()) return bridge_fail("bad_request", "id gerekli");
    const std::string id = args["id"].get<std::string>();
    const std::string owner = hw_owner_arg(args);
    auto g = hw_grant_get(app, id);
    if (!g || g->ext_id != caller.id || g->owner != owner || g->kind != kind)
        return bridge_fail("not_found", "Cihaz tanıtıcısı yok ya da kapandı; yeniden request() ile iste");
    return HandleArg{id, std::move(*g)};
}

std::optional<DeviceGrant> hw_grant_get(lib::App& app, const std::string& id) { return hw_grant_get(*hw_state(app), id); }
std::optional<DeviceGrant> hw_grant_get(HwState& s, const std::string& id) {
    std::lock_guard lock(s.grants_mutex);
    auto it = s.grants.find(id);
    if (it == s.grants.end()) return std::nullopt;
    return it->second;
}

void hw_set_open(lib::App& app, const std::string& id, bool open) { hw_set_open(app, *hw_state(app), id, open); }
void hw_set_open(lib::App& app, HwState& s, const std::string& id, bool open) {
    bool changed = false;
    {
        std::lock_guard lock(s.grants_mutex);
        auto it = s.grants.find(id);
        if (it != s.grants.end() && it->second.open != open) {
            it->second.open = open;
            changed = true;
        }
    }
    if (!changed) return;
    if (open) k_log.info("[hw] {} açıldı", id);
    else k_log.info("[hw] {} kapandı", id);
    hw_emit_changed(app, s);
}

namespace {
std::vector<std::pair<std::string, DeviceGrant>> sorted_grants(HwState& s,
                                                               const std::function<bool(const DeviceGrant&)>& keep) {
    std::vector<std::pair<std::string, DeviceGrant>> out;
    {
        std::lock_guard lock(s.grants_mutex);
        for (const auto& [id, g] : s.grants)
            if (keep(g)) out.emplace_back(id, g);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    return out;
}
}  // namespace

nlohmann::ordered_json hw_grants_list(lib::App& app, const std::string& ext_id, const std::string& owner, HwKind kind) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& [id, g] : sorted_grants(*hw_state(app), [&](const DeviceGrant& g) {
             return g.ext_id == ext_id && g.owner == owner && g.kind == kind;
         }))
        out.push_back({{"id", id}, {"name", g.name}, {"open", g.open}});
    return out;
}

nlohmann::ordered_json hw_active_list(lib::App& app, const std::optional<std::string>& ext_id) {
    return hw_active_list(*hw_state(app), ext_id);
}
nlohmann::ordered_json hw_active_list(HwState& s, const std::optional<std::string>& ext_id) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& [id, g] : sorted_grants(s, [&](const DeviceGrant& g) {
             return g.open && (!ext_id || g.ext_id == *ext_id);
         }))
        out.push_back({{"extId", g.ext_id}, {"kind", hw_kind_name(g.kind)}, {"name", g.name}});
    return out;
}

void hw_emit(lib::App& app, const std::string& id, std::string_view name, const nlohmann::ordered_json& payload) {
    hw_emit(app, *hw_state(app), id, name, payload);
}
void hw_emit(lib::App& app, HwState& s, const std::string& id, std::string_view name, const nlohmann::ordered_json& payload) {
    auto g = hw_grant_get(s, id);
    if (!g) return;
    nlohmann::ordered_json body = {{"extId", g->ext_id}, {"owner", g->owner}, {"name", name}, {"payload", payload}};
    // Device data goes to the main window and the extension's own picture-in-picture window only.
    app.emit(shell::EventTarget::label("main"), "ext:hw", body);
    app.emit(shell::EventTarget::label(ext_window_label(g->ext_id)), "ext:hw", body);
}
namespace {

// One event text to the main window and the extension's pip window; `taken` once both have run it.
void emit_text_then(lib::App& app, const std::string& ext_id, const std::string& text, std::function<void()> taken) {
    auto left = std::make_shared<std::atomic<int>>(2);
    auto one_taken = [left, taken = std::move(taken)] {
        if (left->fetch_sub(1) == 1 && taken) taken();
    };
    app.emit_then(shell::EventTarget::label("main"), "ext:hw", text, one_taken);
    app.emit_then(shell::EventTarget::label(ext_window_label(ext_id)), "ext:hw", text, one_taken);
}

}  // namespace

void hw_emit_then(lib::App& app, HwState& s, const std::string& id, std::string_view name,
                  const nlohmann::ordered_json& payload, std::function<void()> taken) {
    auto g = hw_grant_get(s, id);
    if (!g) {
        if (taken) taken();
        return;
    }
    nlohmann::ordered_json body = {{"extId", g->ext_id}, {"owner", g->owner}, {"name", name}, {"payload", payload}};
    emit_text_then(app, g->ext_id, lib::json_text(body), std::move(taken));
}

void hw_emit_bytes_then(lib::App& app, HwState& s, const std::string& id, std::string_view name,
                        std::span<const std::uint8_t> bytes, std::function<void()> taken) {
    auto g = hw_grant_get(s, id);
    if (!g) {
        if (taken) taken();
        return;
    }
    const nlohmann::ordered_json body = {
        {"extId", g->ext_id}, {"owner", g->owner}, {"name", name}, {"payload", {{"id", id}, {"data", ""}}}};
    std::string text = lib::json_text(body);
    // The text ends in `"data":""}}`: the Base64 goes between the quotes as it is, as it needs no
    // escaping, so the JSON writer never walks the device's bytes.
    constexpr std::string_view k_tail = "\"\"}}";
    if (!text.ends_with(k_tail)) return emit_text_then(app, g->ext_id, text, std::move(taken));
    text.insert(text.size() - k_tail.size() + 1, hw_base64(bytes));
    emit_text_then(app, g->ext_id, text, std::move(taken));
}

void hw_emit_changed(lib::App& app) { hw_emit_changed(app, *hw_state(app)); }
void hw_emit_changed(lib::App& app, HwState& s) {
    app.emit(shell::EventTarget::label("main"), "ext:hw-changed", nlohmann::ordered_json{{"active", hw_active_list(s)}});
}

void hw_kind_close(lib::App& app, HwKind kind, const std::string& id) { hw_kind_close(*hw_state(app), kind, id); }
void hw_kind_close(HwState& s, HwKind kind, const std::string& id) {
    switch (kind) {
        case HwKind::Serial: serial_close(s, id); return;
        case HwKind::Hid: hid_close(s, id); return;
        case HwKind::Usb: usb_close(s, id); return;
        case HwKind::Bluetooth: ble_close(s, id); return;
    }
}

void hw_close_notify(lib::App& app, const std::string& id, std::string_view reason) {
    hw_close_notify(app, *hw_state(app), id, reason);
}
void hw_close_notify(lib::App& app, HwState& s, const std::string& id, std::string_view reason) {
    auto g = hw_grant_get(s, id);
    if (!g) return;
    hw_kind_close(s, g->kind, id);
    hw_set_open(app, s, id, false);
    hw_emit(app, s, id, hw_kind_close_event(g->kind), nlohmann::ordered_json{{"id", id}, {"reason", reason}});
}

void hw_close_grants(lib::App& app, const std::function<bool(const DeviceGrant&)>& select, std::string_view reason) {
    auto s = hw_state(app);
    const auto chosen = sorted_grants(*s, select);
    for (const auto& [id, g] : chosen) {
        hw_kind_close(app, g.kind, id);
        if (g.open) hw_emit(app, id, hw_kind_close_event(g.kind), nlohmann::ordered_json{{"id", id}, {"reason", reason}});
        std::lock_guard lock(s->grants_mutex);
        s->grants.erase(id);
    }
    if (chosen.empty()) return;
    k_log.info("[hw] {} tanıtıcı kapatıldı ({})", chosen.size(), reason);
    hw_emit_changed(app);
}

void hw_revocation_sweep(lib::App& app) {
    auto s = hw_state(app);
    std::vector<std::pair<std::string, HwKind>> pairs;
    {
        std::lock_guard lock(s->grants_mutex);
        for (const auto& [id, g] : s->grants) {
            std::pair<std::string, HwKind> p{g.ext_id, g.kind};
            if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(std::move(p));
        }
    }
    std::vector<std::pair<std::string, HwKind>> failed;
    for (const auto& p : pairs)
        if (!hw_check_access(app, p.first, p.second)) failed.push_back(p);
    if (failed.empty()) return;
    hw_close_grants(app, [&](const DeviceGrant& g) {
        return std::find(failed.begin(), failed.end(), std::pair{g.ext_id, g.kind}) != failed.end();
    }, "permission_revoked");
}

BridgeResult<std::vector<std::uint8_t>> hw_data_arg(const nlohmann::ordered_json& args, std::string_view field) {
    const std::string f(field);
    if (!args.is_object() || !args.contains(f)) return bridge_fail("bad_request", f + " gerekli");
    const auto& v = args[f];
    std::vector<std::uint8_t> bytes;
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        // Base64 of more than the limit is refused before any buffer is made.
        if (text.size() / 4 * 3 > k_hw_data_max + 2) return bridge_fail("too_large", "En çok 1 MB");
        auto decoded = core::secret_store::b64_decode_public(text);
        if (!decoded) return bridge_fail("bad_request", f + ": base64 geçersiz");
        bytes = std::move(*decoded);
    } else if (v.is_array()) {
        for (const auto& e : v) {
            if (e.is_number_unsigned() || (e.is_number_integer() && e.get<std::int64_t>() >= 0)) {
                // Read unsigned: a value past the signed range would wrap to a negative one.
                if (e.get<std::uint64_t>() > 255) return bridge_fail("bad_request", f + ": 0–255 bayt dizisi");
            } else if (e.is_number_float() && e.get<double>() >= 0 && e.get<double>() <= 255 &&
                       std::floor(e.get<double>()) == e.get<double>()) {
            } else {
                return bridge_fail("bad_request", f + ": 0–255 bayt dizisi");
            }
        }
        if (v.size() > k_hw_data_max) return bridge_fail("too_large", "En çok 1 MB");
        bytes.reserve(v.size());
        for (const auto& e : v) bytes.push_back(static_cast<std::uint8_t>(e.is_number_float() ? e.get<double>() : e.get<std::uint64_t>()));
    } else {
        return bridge_fail("bad_request", f + ": bayt gerekli");
    }
    if (bytes.size() > k_hw_data_max) return bridge_fail("too_large", "En çok 1 MB");
    return bytes;
}

std::vector<nlohmann::ordered_json> hw_filters(const nlohmann::ordered_json& options) {
    std::vector<nlohmann::ordered_json> out;
    if (!options.is_object() || !options.contains("filters") || !options["filters"].is_array()) return out;
    for (const auto& f : options["filters"]) {
        if (!f.is_object()) continue;
        out.push_back(f);
        if (out.size() == 32) break;
    }
    return out;
}

std::string hw_base64(std::span<const std::uint8_t> bytes) { return core::secret_store::b64_encode_public(bytes); }

}  // namespace velorn::app::ext
