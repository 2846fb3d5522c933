#include <algorithm>
#include <set>

#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::ble"};
inline constexpr std::size_t k_discovered_max = 512;
inline constexpr auto k_stack_wait = std::chrono::seconds(5);

std::unexpected<BridgeError> ble_unavailable(const std::string& text) {
    return bridge_fail("bluetooth_unavailable", "Bluetooth kullanılamıyor: " + text);
}

// The stack's advertised service texts as UUIDs (unparsable ones skipped).
std::vector<BleUuid> advertised(const std::vector<std::string>& uuids) {
    std::vector<BleUuid> out;
    for (const auto& u : uuids)
        if (auto p = ble_parse_uuid_text(u)) out.push_back(*p);
    return out;
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

void ble_watch_lost(lib::App* app, const std::weak_ptr<HwState>& weak, const std::string& address) {
    auto st = weak.lock();
    if (!st) return;
    std::vector<std::string> ids;
    {
        std::lock_guard lock(st->ble_mutex);
        for (const auto& [id, c] : st->ble)
            if (c->address == address) ids.push_back(id);
    }
    for (const auto& id : ids) {
        k_log.info("[hw] {}: BLE bağlantısı koptu", id);
        // The link is gone already: no disconnect is sent, which could only end a reconnect's new link.
        ble_close(*st, id, false);
        hw_close_notify(*app, *st, id, "disconnected");
    }
}

}  // namespace

BridgeResult<std::shared_ptr<platform::BleAdapter>> ble_adapter(lib::App& app) {
    auto st = hw_state(app);
    std::lock_guard lock(st->ble_central_mutex);
    if (st->ble_adapter_handle) return st->ble_adapter_handle;
    auto adapter = platform::BleAdapter::first(k_stack_wait);
    if (!adapter) {
        switch (adapter.error().kind) {
            case platform::BleFailure::Kind::Timeout: return ble_unavailable("zaman aşımı");
            case platform::BleFailure::Kind::NoAdapter: return ble_unavailable("Bluetooth bağdaştırıcısı yok");
            case platform::BleFailure::Kind::Failed: break;
        }
        return ble_unavailable(adapter.error().text);
    }
    lib::App* a = &app;
    std::weak_ptr<HwState> weak = st;
    // Without a watcher the adapter still works; lost links then show on the next call.
    if (auto w = (*adapter)->watch_disconnects([a, weak](const std::string& address) { ble_watch_lost(a, weak, address); }))
        st->ble_watcher = std::move(*w);
    st->ble_adapter_handle = *adapter;
    st->ble_scanning = false;
    return *adapter;
}

void ble_remember_device(HwState& st, const std::string& id, const std::string& address) {
    bool prune = false;
    {
        std::lock_guard lock(st.ble_discovered_mutex);
        prune = st.ble_discovered.size() >= k_discovered_max && !st.ble_discovered.contains(id);
    }
    std::set<std::string> granted;
    if (prune) {
        std::lock_guard lock(st.grants_mutex);
        for (const auto& [gid, g] : st.grants)
            if (g.kind == HwKind::Bluetooth) granted.insert(g.key.substr(0, g.key.find('|')));
    }
    std::lock_guard lock(st.ble_discovered_mutex);
    if (prune) {
        std::erase_if(st.ble_discovered, [&](const auto& e) { return !granted.contains(e.first); });
        if (st.ble_discovered.size() >= k_discovered_max) st.ble_discovered.clear();
    }
    st.ble_discovered[id] = address;
}

BridgeResult<std::vector<ChooserRow>> ble_scan(lib::App& app, const std::string& ext_id,
                                               const nlohmann::ordered_json& request) {
    const auto req = ble_read_request(request);
    if (!req.allowed)
        return bridge_fail("bad_request",
                           "bluetooth.request: filters[].services ya da optionalServices ile en az bir servis gerekli");
    auto adapter = ble_adapter(app);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    auto st = hw_state(app);
    {
        std::lock_guard lock(st->ble_central_mutex);
        if (!st->ble_scanning) {
            if (auto ok = (*adapter)->start_scan(); !ok)
                return bridge_fail("bluetooth_unavailable",
                                   "Tarama başlatılamadı (Bluetooth kapalı olabilir): " + ok.error().text);
            st->ble_scanning = true;
        }
        st->ble_scan_for.insert(ext_id);
    }
    auto peripherals = (*adapter)->peripherals();
    if (!peripherals) return bridge_fail("device_error", peripherals.error().text);
    std::string allowed;
    for (const auto& u : *req.allowed) allowed += (allowed.empty() ? "" : ",") + ble_uuid_text(u);
    struct Sorted {
        ChooserRow row;
        bool named;
        int rssi;
    };
    std::vector<Sorted> rows;
    for (const auto& p : *peripherals) {
        if (p.address.empty()) continue;
        const std::optional<std::string> name = p.name ? p.name : p.alias;
        if (!ble_filters_match(req, name, advertised(p.uuids))) continue;
        std::string id = p.address;
        std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        ble_remember_device(*st, id, p.address);
        ChooserRow r;
        r.key = id + "|" + allowed;
        r.name = name && !blank(*name) ? *name : "? " + id;
        r.details = id;
        if (p.rssi) r.details += fmt::format(" \xC2\xB7 {} dBm", *p.rssi);
        r.info = nlohmann::ordered_json::object();
        rows.push_back({std::move(r), name.has_value(), p.rssi ? *p.rssi : -32768});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Sorted& a, const Sorted& b) {
        if (a.named != b.named) return a.named;
        return a.rssi > b.rssi;
    });
    std::vector<ChooserRow> out;
    for (auto& r : rows) out.push_back(std::move(r.row));
    return out;
}

void ble_scan_stop(HwState& st, const std::function<bool(const std::string& ext_id)>& mine) {
    std::lock_guard lock(st.ble_central_mutex);
    std::erase_if(st.ble_scan_for, mine);
    if (!st.ble_scan_for.empty() || !st.ble_adapter_handle || !st.ble_scanning) return;
    st.ble_adapter_handle->stop_scan();
    st.ble_scanning = false;
}

}  // namespace velorn::app::ext
