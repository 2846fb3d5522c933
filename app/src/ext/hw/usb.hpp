#pragma once
// USB devices of device grants: the chooser list (hubs left out), open, claiming interfaces (the
// protected classes never), bulk and interrupt transfers, class and vendor control transfers.

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "platform/include/hw/usb_devices.hpp"

namespace velorn::app::ext {

// A claimed interface; released when the last holder (the handle's table or a running transfer)
// lets go.
struct UsbClaim {
    std::shared_ptr<platform::UsbDevice> device;
    std::uint8_t number = 0;
    ~UsbClaim();
};

struct UsbHandle {
    std::shared_ptr<platform::UsbDevice> device;
    std::uint8_t configuration = 0;  // the active configuration's value at open
    std::vector<platform::UsbConfigDesc> configs;
    std::mutex mutex;  // guards claimed
    std::map<std::uint8_t, std::shared_ptr<UsbClaim>> claimed;
};

// The device key of a listed device: its instance, "|", "vvvv:pppp".
std::string usb_device_key(const platform::UsbDeviceInfo& d);

BridgeResult<nlohmann::ordered_json> usb_call(lib::App& app, const std::string& op, const std::string& id,
                                              const DeviceGrant& grant, const nlohmann::ordered_json& args);
// Drops the table's share of a grant id's handle. Never fails.
void usb_close(HwState& state, const std::string& id);
BridgeResult<std::vector<ChooserRow>> usb_list(const nlohmann::ordered_json& request);
std::vector<ChooserRow> usb_rows(const std::vector<platform::UsbDeviceInfo>& devices, const nlohmann::ordered_json& request);

}  // namespace velorn::app::ext
