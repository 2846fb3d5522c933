#pragma once
// The hardware service's state: device grants, chooser picks, open serial ports and the NFC reader
// slot, each behind its own lock (never two held together, none held while a device call runs or an
// event is emitted). Nothing is stored on disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "core/src/base/random_id.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::platform {
class BleAdapter;
class BleWatch;
}  // namespace velorn::platform

namespace velorn::app::ext {

enum class HwKind { Serial = 0, Usb = 1, Hid = 2, Bluetooth = 3 };

std::string_view hw_kind_name(HwKind k);        // "serial", "usb", "hid", "bluetooth"
std::string_view hw_kind_permission(HwKind k);  // HID devices are governed by "usb"
std::string_view hw_kind_prefix(HwKind k);      // grant-id prefix
std::string_view hw_kind_method_prefix(HwKind k);
std::string_view hw_kind_close_event(HwKind k);
std::optional<HwKind> hw_kind_from_name(std::string_view name);
// The method name without the kind's prefix ("open" from "usb.hid.open").
std::string hw_method_op(std::string_view method, HwKind k);

struct DeviceGrant {
    std::string ext_id;
    std::string owner;
    std::string key;
    std::string name;
    std::uint64_t seq = 0;
    bool open = false;
    HwKind kind = HwKind::Serial;
};

// One row of a kind's chooser enumeration.
struct ChooserRow {
    std::string key;
    std::string name;
    std::string details;
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
};

struct DevicePick {
    std::string ext_id;
    std::string key;
    std::string name;
    nlohmann::ordered_json info;
    std::chrono::steady_clock::time_point deadline;
    HwKind kind = HwKind::Serial;
};

struct SerialHandle;
struct HidHandle;
struct UsbHandle;
struct BleConnection;

// One serial port as the system lists it (see serial_list).
struct SerialPortEntry {
    std::string path;
    std::string type;  // "usb", "pci", "bluetooth", "other"
    std::optional<std::uint16_t> vendor_id, product_id;
    std::string manufacturer, product;
};
using SerialEnumerator = std::function<BridgeResult<std::vector<SerialPortEntry>>()>;

// Ports an end-to-end test makes (a pty pair) sit on no bus, so the system's listing leaves them
// out: an instance driven by WebDriver (`--automation` only) lists the paths this variable names,
// separated by ":", after the system's, as type "other" while they exist.
inline constexpr const char* k_automation_serial_env = "VELORN_AUTOMATION_SERIAL_PORTS";
void hw_set_automation_serial_ports(std::vector<std::string> paths);

struct HwState {
    HwState();
    ~HwState();  // closes every open device and joins its reader
    // Closes every open device (readers joined), every Bluetooth LE connection, the watcher and the
    // adapter's signal thread. Idempotent.
    void close_all();

    std::mutex grants_mutex;  // guards grants
    std::map<std::string, DeviceGrant> grants;
    std::atomic<std::uint64_t> next_seq{0};

    std::mutex picks_mutex;  // guards picks
    std::map<std::string, DevicePick> picks;

    std::mutex serial_mutex;  // guards serial; held only to look up, insert or remove
    std::map<std::string, std::shared_ptr<SerialHandle>> serial;
    std::mutex serial_open_mutex;  // serialises opens, so two opens of one id never leave two readers

    std::mutex hid_mutex;  // guards hid; held only to look up, insert or remove
    std::map<std::string, std::shared_ptr<HidHandle>> hid;
    std::mutex hid_open_mutex;  // serialises opens, so two opens of one id never leave two readers

    std::mutex usb_mutex;  // guards usb; held only to look up, insert or remove
    std::map<std::string, std::shared_ptr<UsbHandle>> usb;

    // The Bluetooth LE central: held across the stack's waits (on blocking workers only).
    std::mutex ble_central_mutex;  // guards ble_adapter_handle, ble_scanning, ble_scan_for, ble_watcher
    std::shared_ptr<platform::BleAdapter> ble_adapter_handle;
    bool ble_scanning = false;
    // The extensions whose choosers listed since the scan started: one stops only its own part, and
    // the scan ends with the last of them.
    std::set<std::string> ble_scan_for;
    std::unique_ptr<platform::BleWatch> ble_watcher;  // the device-loss watcher

    std::mutex ble_discovered_mutex;  // guards ble_discovered: device id to address
    std::map<std::string, std::string> ble_discovered;

    std::mutex ble_mutex;  // guards ble and ble_connecting
    std::map<std::string, std::shared_ptr<BleConnection>> ble;
    std::map<std::string, std::shared_ptr<std::mutex>> ble_connecting;  // serialises connects per grant
    // Connects per address: a late disconnect of an older connection leaves a newer one alone.
    std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> ble_generations;

    std::mutex nfc_mutex;  // guards nfc_slot
    std::optional<std::pair<std::string, std::string>> nfc_slot;

    // The system's serial ports; tests put their own ports here.
    SerialEnumerator serial_ports;

    // Keys the chooser's row ids: one device keeps its row id across listings of this process, and
    // the id tells nothing of the device's own key.
    const std::string row_salt = random_hex_id();

    // The clock of pick deadlines; tests move it.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The application's hardware state, made on first use.
std::shared_ptr<HwState> hw_state(lib::App& app);
// Closes every device handle while the application still stands (its stop runs it).
void hw_stop_all(lib::App& app);

}  // namespace velorn::app::ext
