#pragma once
// Bluetooth LE for device grants: UUID rules, the chooser's scan (BleCentral: the adapter and the
// scanning flag), the discovered devices, connections with their notification pumps and the GATT
// operations on the services the request named.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/hw/ble/values.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "platform/include/hw/ble_central.hpp"

namespace velorn::app::ext {

using BleUuid = std::array<std::uint8_t, 16>;

std::string ble_uuid_text(const BleUuid& u);  // lower case, hyphenated
std::optional<BleUuid> ble_parse_uuid(const nlohmann::ordered_json& v);
// A standard text form (32 digits, hyphenated, in braces, "urn:uuid:"), either case, untrimmed.
std::optional<BleUuid> ble_parse_uuid_text(std::string_view s);
std::vector<BleUuid> ble_uuid_list(const nlohmann::ordered_json* v);

struct BleFilter {
    std::vector<BleUuid> services;
    std::optional<std::string> name, name_prefix;
};
struct BleRequest {
    std::vector<BleFilter> filters;
    std::optional<std::vector<BleUuid>> allowed;  // sorted, unique; none when empty
};
BleRequest ble_read_request(const nlohmann::ordered_json& request);
bool ble_filters_match(const BleRequest& r, const std::optional<std::string>& name, const std::vector<BleUuid>& services);
// The device id and the allowed services of a grant key.
std::pair<std::string, std::vector<BleUuid>> ble_split_key(const std::string& key);

struct BleConnection {
    std::vector<BleUuid> allowed;
    std::string address, path;
    std::shared_ptr<platform::BleAdapter> adapter;
    platform::BleGatt gatt;                   // found at connect time
    std::shared_ptr<std::atomic<std::uint64_t>> generation;  // the address's connect count
    std::uint64_t made = 0;                                   // its value when this connection was made
    std::shared_ptr<std::mutex> connecting;                   // the grant's connects take it in turn
    std::unique_ptr<platform::BleWatch> pump;  // the notification pump; ends when dropped
    std::shared_ptr<BleValueQueue> values;     // shared with the pump's handler; closed with the connection
};

// The shared adapter, made on first use (5 s for the stack to answer); starts the device-loss watcher.
BridgeResult<std::shared_ptr<platform::BleAdapter>> ble_adapter(lib::App& app);
// The chooser's rows: starts the continuous scan once, lists what it has seen.
BridgeResult<std::vector<ChooserRow>> ble_scan(lib::App& app, const std::string& ext_id,
                                               const nlohmann::ordered_json& request);
// Ends the part of the scan of the extensions `mine` picks; the scan stops when no extension is
// left in it.
void ble_scan_stop(HwState& state, const std::function<bool(const std::string& ext_id)>& mine);
void ble_remember_device(HwState& state, const std::string& id, const std::string& address);

BridgeResult<nlohmann::ordered_json> ble_call(lib::App& app, const std::string& op, const std::string& id,
                                              const DeviceGrant& grant, const nlohmann::ordered_json& args);
// Ends a grant's connection: its pump stops at once, the disconnect runs detached (none at the
// state's end, when the runtime may be gone). Never fails.
void ble_close(HwState& state, const std::string& id, bool disconnect = true);

}  // namespace velorn::app::ext
