#include <algorithm>
#include <tuple>

#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::ble"};
inline constexpr auto k_device_wait = std::chrono::seconds(20);
inline constexpr auto k_disconnect_wait = std::chrono::seconds(5);
inline constexpr std::size_t k_value_max = 512;
inline constexpr std::size_t k_values_waiting_max = 256;

using OJson = nlohmann::ordered_json;

BleUuid uuid_of(const char* text) { return *ble_parse_uuid_text(text); }

bool service_blocked(const BleUuid& u) {
    static const BleUuid blocked[] = {uuid_of("00001812-0000-1000-8000-00805f9b34fb"),
                                      uuid_of("0000fe59-0000-1000-8000-00805f9b34fb"),
                                      uuid_of("0000fffd-0000-1000-8000-00805f9b34fb"),
                                      uuid_of("00001530-1212-efde-1523-785feabcd123")};
    return std::find(std::begin(blocked), std::end(blocked), u) != std::end(blocked);
}
const BleUuid& serial_string_char() {
    static const BleUuid u = uuid_of("00002a25-0000-1000-8000-00805f9b34fb");
    return u;
}
bool write_blocked(const BleUuid& u) {
    static const BleUuid a = uuid_of("00002a02-0000-1000-8000-00805f9b34fb"), b = uuid_of("00002a03-0000-1000-8000-00805f9b34fb");
    return u == a || u == b;
}
bool allowed_in(const std::vector<BleUuid>& allowed, const BleUuid& u) {
    return std::find(allowed.begin(), allowed.end(), u) != allowed.end();
}

struct Char {
    BleUuid uuid, service;
    std::uint8_t properties;
    std::string path;
};

// The characteristics of the connection's services, ordered by UUID, then service, then properties.
std::vector<Char> characteristics(const platform::BleGatt& g) {
    std::vector<Char> out;
    for (const auto& c : g.characteristics) {
        auto u = ble_parse_uuid_text(c.uuid);
        auto s = ble_parse_uuid_text(c.service_uuid);
        if (u && s) out.push_back({*u, *s, c.properties, c.path});
    }
    std::sort(out.begin(), out.end(), [](const Char& a, const Char& b) {
        return std::tie(a.uuid, a.service, a.properties) < std::tie(b.uuid, b.service, b.properties);
    });
    out.erase(std::unique(out.begin(), out.end(), [](const Char& a, const Char& b) {
                  return a.uuid == b.uuid && a.service == b.service && a.properties == b.properties;
              }), out.end());
    return out;
}

OJson ble_services_json(const BleConnection& c) {
    struct Svc {
        BleUuid uuid;
        bool primary;
    };
    std::vector<Svc> services;
    for (const auto& s : c.gatt.services)
        if (auto u = ble_parse_uuid_text(s.uuid)) services.push_back({*u, s.primary});
    std::sort(services.begin(), services.end(), [](const Svc& a, const Svc& b) { return a.uuid < b.uuid; });
    const auto chars = characteristics(c.gatt);
    OJson out = OJson::array();
    for (const auto& s : services) {
        if (service_blocked(s.uuid) || !allowed_in(c.allowed, s.uuid)) continue;
        OJson list = OJson::array();
        for (const auto& ch : chars) {
            if (ch.service != s.uuid || ch.uuid == serial_string_char()) continue;
            list.push_back(OJson{{"uuid", ble_uuid_text(ch.uuid)},
                                 {"properties", {{"read", (ch.properties & 0x02) != 0},
                                                 {"write", (ch.properties & 0x08) != 0},
                                                 {"writeWithoutResponse", (ch.properties & 0x04) != 0},
                                                 {"notify", (ch.properties & 0x10) != 0},
                                                 {"indicate", (ch.properties & 0x20) != 0}}}});
        }
        out.push_back(OJson{{"uuid", ble_uuid_text(s.uuid)}, {"primary", s.primary}, {"characteristics", std::move(list)}});
    }
    return out;
}

std::unexpected<BridgeError> ble_error(const platform::BleFailure& f, const char* timeout_message) {
    if (f.kind == platform::BleFailure::Kind::Timeout) return bridge_fail("timeout", timeout_message);
    return bridge_fail("device_error", f.text);
}

struct Resolved {
    std::shared_ptr<platform::BleAdapter> adapter;
    std::string path;
};

BridgeResult<Resolved> ble_resolve_char(HwState& st, const std::string& id, const OJson& args, bool for_write) {
    const auto service = args.is_object() && args.contains("service") ? ble_parse_uuid(args["service"]) : std::nullopt;
    if (!service) return bridge_fail("bad_request", "service gerekli (UUID)");
    const auto chr = args.contains("characteristic") ? ble_parse_uuid(args["characteristic"]) : std::nullopt;
    if (!chr) return bridge_fail("bad_request", "characteristic gerekli (UUID)");
    std::lock_guard lock(st.ble_mutex);
    auto it = st.ble.find(id);
    if (it == st.ble.end()) return bridge_fail("not_open", "Bağlı değil; önce connect()");
    const auto& c = *it->second;
    if (service_blocked(*service) || !allowed_in(c.allowed, *service))
        return bridge_fail("service_not_allowed", "Bu servis request() süzgecinde (services / optionalServices) yok ya da engelli");
    if (*chr == serial_string_char() || (for_write && write_blocked(*chr)))
        return bridge_fail("service_not_allowed", "Bu özellik engelli");
    for (const auto& ch : characteristics(c.gatt))
        if (ch.uuid == *chr && ch.service == *service) return Resolved{c.adapter, ch.path};
    return bridge_fail("not_found", "Özellik yok");
}

BridgeResult<OJson> ble_connect(lib::App& app, HwState& st, const std::string& id, const DeviceGrant& grant) {
    auto [device_id, allowed] = ble_split_key(grant.key);
    std::shared_ptr<std::mutex> serial;
    {
        std::lock_guard lock(st.ble_mutex);
        if (auto it = st.ble.find(id); it != st.ble.end()) return OJson{{"services", ble_services_json(*it->second)}};
        auto& m = st.ble_connecting[id];
        if (!m) m = std::make_shared<std::mutex>();
        serial = m;
    }
    // Connects of one grant take turns: the second finds the first one's connection.
    std::lock_guard connecting(*serial);
    {
        std::lock_guard lock(st.ble_mutex);
        if (auto it = st.ble.find(id); it != st.ble.end()) return OJson{{"services", ble_services_json(*it->second)}};
    }
    auto adapter = ble_adapter(app);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    std::string address;
    {
        std::lock_guard lock(st.ble_discovered_mutex);
        auto it = st.ble_discovered.find(device_id);
        if (it == st.ble_discovered.end()) return bridge_fail("device_gone", "Cihaz bulunamadı; yeniden request()");
        address = it->second;
    }
    auto path = (*adapter)->peripheral(address);
    if (!path) return bridge_fail("device_gone", path.error().text);
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    {
        std::lock_guard lock(st.ble_mutex);
        auto& g = st.ble_generations[address];
        if (!g) g = std::make_shared<std::atomic<std::uint64_t>>(0);
        generation = g;
    }
    const std::uint64_t made = ++*generation;
    if (auto on = (*adapter)->is_connected(*path); !on || !*on) {
        if (auto ok = (*adapter)->connect(*path, k_device_wait); !ok) {
            if (ok.error().kind == platform::BleFailure::Kind::Timeout) return bridge_fail("timeout", "Bağlantı zaman aşımı");
            return bridge_fail("connect_failed", "Bağlanılamadı: " + ok.error().text);
        }
    }
    if (auto ok = (*adapter)->discover(*path, k_device_wait); !ok) return ble_error(ok.error(), "Servis keşfi zaman aşımı");
    auto gatt = (*adapter)->gatt(*path);
    if (!gatt) return bridge_fail("device_error", gatt.error().text);
    auto conn = std::make_shared<BleConnection>();
    conn->allowed = allowed;
    conn->address = address;
    conn->path = *path;
    conn->adapter = *adapter;
    conn->gatt = std::move(*gatt);
    conn->generation = generation;
    conn->made = made;
    conn->connecting = serial;
    // The pump: values of the granted characteristics go to the page.
    std::map<std::string, std::pair<BleUuid, BleUuid>> by_path;
    for (const auto& ch : characteristics(conn->gatt)) by_path[ch.path] = {ch.service, ch.uuid};
    lib::App* a = &app;
    std::weak_ptr<HwState> weak = hw_state(app);
    auto send = [a, weak, id](const OJson& payload, std::function<void()> taken) {
        if (auto state = weak.lock()) hw_emit_then(*a, *state, id, "bluetooth.notification", payload, std::move(taken));
    };
    auto post = [runtime = app.runtime()](std::function<void()> job) { (void)runtime.blocking().post(std::move(job)); };
    auto values = std::make_shared<BleValueQueue>(id, k_values_waiting_max, std::move(send), std::move(post));
    conn->values = values;
    auto pump = (*adapter)->watch_values(*path, [values, id, allowed, by_path](const std::string& chr_path,
                                                                               const std::vector<std::uint8_t>& value) {
        auto it = by_path.find(chr_path);
        if (it == by_path.end()) return;
        const auto& [service, chr] = it->second;
        if (service_blocked(service) || !allowed_in(allowed, service) || chr == serial_string_char()) return;
        values->push(OJson{{"id", id}, {"service", ble_uuid_text(service)},
                           {"characteristic", ble_uuid_text(chr)}, {"data", hw_base64(value)}});
    });
    if (!pump) return bridge_fail("device_error", pump.error().text);
    conn->pump = std::move(*pump);
    auto services = ble_services_json(*conn);
    std::shared_ptr<BleConnection> replaced;
    {
        std::lock_guard lock(st.ble_mutex);
        auto& slot = st.ble[id];
        replaced = std::move(slot);
        slot = conn;
    }
    if (replaced && replaced->values) replaced->values->close();
    replaced.reset();  // a replaced connection's pump stops: no value is forwarded twice
    hw_set_open(app, id, true);
    k_log.info("[hw] {}: BLE {} bağlandı", id, grant.name);
    return OJson{{"services", std::move(services)}};
}

BridgeResult<OJson> ble_gatt_op(HwState& st, const std::string& id, const std::string& op, const OJson& args) {
    auto r = ble_resolve_char(st, id, args, op == "write");
    if (!r) return std::unexpected(std::move(r.error()));
    if (op == "read") {
        auto v = r->adapter->read(r->path, k_device_wait);
        if (!v) return ble_error(v.error(), "Zaman aşımı");
        return OJson{{"data", hw_base64(*v)}};
    }
    if (op == "write") {
        auto data = hw_data_arg(args, "data");
        if (!data) return std::unexpected(std::move(data.error()));
        if (data->size() > k_value_max) return bridge_fail("too_large", "GATT değeri en çok 512 bayt");
        const bool without = args.contains("withoutResponse") && args["withoutResponse"].is_boolean() &&
                             args["withoutResponse"].get<bool>();
        if (auto ok = r->adapter->write(r->path, *data, !without, k_device_wait); !ok) return ble_error(ok.error(), "Zaman aşımı");
        return nullptr;
    }
    if (auto ok = r->adapter->subscribe(r->path, op == "startNotifications", k_device_wait); !ok)
        return ble_error(ok.error(), "Zaman aşımı");
    return nullptr;
}

}  // namespace

void ble_close(HwState& st, const std::string& id, bool disconnect) {
    std::shared_ptr<BleConnection> c;
    {
        std::lock_guard lock(st.ble_mutex);
        auto it = st.ble.find(id);
        if (it == st.ble.end()) return;
        c = std::move(it->second);
        st.ble.erase(it);
    }
    c->pump.reset();  // nothing more is forwarded
    if (c->values) c->values->close();
    if (!disconnect) return;
    auto adapter = c->adapter;
    auto path = c->path;
    auto generation = c->generation;
    const auto made = c->made;
    auto connecting = c->connecting;
    auto detached = core::ctx::core_spawn_blocking([adapter, path, generation, made, connecting] {
        // A newer connection to the device (a quick reconnect) is not this one's to end: the check and
        // the disconnect take the grant's turn, so a connect cannot begin between them.
        std::unique_lock turn = connecting ? std::unique_lock(*connecting) : std::unique_lock<std::mutex>();
        if (generation && generation->load() != made) return;
        adapter->disconnect(path, k_disconnect_wait);
    });
    (void)detached;
}

BridgeResult<OJson> ble_call(lib::App& app, const std::string& op, const std::string& id, const DeviceGrant& grant,
                             const OJson& args) {
    auto st = hw_state(app);
    if (op == "connect") return ble_connect(app, *st, id, grant);
    if (op == "disconnect" || op == "close") {
        ble_close(*st, id);
        hw_set_open(app, id, false);
        return nullptr;
    }
    if (op == "getServices") {
        std::lock_guard lock(st->ble_mutex);
        auto it = st->ble.find(id);
        if (it == st->ble.end()) return bridge_fail("not_open", "Bağlı değil; önce connect()");
        return ble_services_json(*it->second);
    }
    if (op == "read" || op == "write" || op == "startNotifications" || op == "stopNotifications")
        return ble_gatt_op(*st, id, op, args);
    return bridge_fail("unknown_method", "bilinmeyen yöntem: bluetooth." + op);
}

}  // namespace velorn::app::ext
