#pragma once
// The system's serial ports with their bus and, for USB adapters, ids and strings.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace velorn::platform {

struct SerialPortInfo {
    std::string path;  // "/dev/ttyUSB0"
    std::string type;  // "usb", "pci", "bluetooth" or "other"
    std::optional<std::uint16_t> vendor_id, product_id;
    std::string manufacturer, product;
};

// Linux: the tty devices that sit on a bus device, listed through libudev (USB ids and strings from
// the USB device above the tty).
std::expected<std::vector<SerialPortInfo>, std::string> serial_ports_list();

}  // namespace velorn::platform
