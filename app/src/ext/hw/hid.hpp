#pragma once
// HID devices of device grants: the chooser list (keyboards, mice, keypads and security keys hidden),
// open, close, reports out, feature reports, and one reader thread per open device ("vl-hid-<grant
// id>") that sends `usb.hid.report` and reports a lost device.

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/hw/delivery_gate.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/hw/hid_devices.hpp"

namespace velorn::app::ext {

struct HidHandle {
    std::atomic<bool> stop{false};
    std::mutex device_mutex;  // guards device; held for one library call
    std::unique_ptr<platform::HidDevice> device;
    NamedThread reader;  // joined by hid_close; the reader shares the handle
    std::atomic<std::thread::id> reader_id{};
    std::atomic<bool> reader_lost{false};
    DeliveryGate delivery;  // one "usb.hid.report" at a time; closed with the device
};

// One HID bridge call on a blocking worker: open, close, sendReport, sendFeatureReport,
// receiveFeatureReport.
BridgeResult<nlohmann::ordered_json> hid_call(lib::App& app, const std::string& op, const std::string& id,
                                              const DeviceGrant& grant, const nlohmann::ordered_json& args);
// Closes the device of a grant id when it is open: stops and joins its reader. Never fails.
void hid_close(HwState& state, const std::string& id);
// The chooser's rows from the system's HID entries.
BridgeResult<std::vector<ChooserRow>> hid_list(const nlohmann::ordered_json& request);
// The same over given entries (the selection and row texts).
std::vector<ChooserRow> hid_rows(const std::vector<platform::HidDeviceInfo>& entries, const nlohmann::ordered_json& request);

}  // namespace velorn::app::ext
