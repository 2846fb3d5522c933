#include "platform/include/hw/serial_ports.hpp"

#include <libudev.h>

#include <charconv>
#include <cstring>

namespace velorn::platform {
namespace {

std::string serial_attr(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    return v ? std::string(v) : std::string();
}

std::optional<std::uint16_t> serial_hex(udev_device* d, const char* name) {
    const char* v = udev_device_get_sysattr_value(d, name);
    if (!v) return std::nullopt;
    unsigned out = 0;
    const auto* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, out, 16);
    if (ec != std::errc() || p != end || out > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(out);
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, std::string> serial_ports_list() {
    udev* u = udev_new();
    if (!u) return std::unexpected(std::string("udev bağlamı kurulamadı"));
    udev_enumerate* en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "tty");
    std::vector<SerialPortInfo> out;
    if (const int rc = udev_enumerate_scan_devices(en); rc < 0) {
        udev_enumerate_unref(en);
        udev_unref(u);
        return std::unexpected(std::string(std::strerror(-rc)));
    }
    for (auto* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        udev_device* tty = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
        if (!tty) continue;
        // Virtual consoles and ptys sit on no bus device.
        udev_device* parent = udev_device_get_parent(tty);
        const char* node = udev_device_get_devnode(tty);
        const char* sub = parent ? udev_device_get_subsystem(parent) : nullptr;
        if (!parent || !node || !sub) {
            udev_device_unref(tty);
            continue;
        }
        const std::string subsystem = sub;
        // The platform's 8250 ports without hardware behind them are not offered.
        if ((subsystem == "serial8250" || subsystem == "platform" || subsystem == "pnp") &&
            (serial_attr(tty, "type").empty() || serial_attr(tty, "type") == "0")) {
            udev_device_unref(tty);
            continue;
        }
        SerialPortInfo p;
        p.path = node;
        if (subsystem == "usb-serial" || subsystem == "usb") p.type = "usb";
        else if (subsystem == "pci") p.type = "pci";
        else if (subsystem == "bluetooth") p.type = "bluetooth";
        else p.type = "other";
        if (p.type == "usb")
            if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device")) {
                p.vendor_id = serial_hex(usb, "idVendor");
                p.product_id = serial_hex(usb, "idProduct");
                p.manufacturer = serial_attr(usb, "manufacturer");
                p.product = serial_attr(usb, "product");
            }
        out.push_back(std::move(p));
        udev_device_unref(tty);
    }
    udev_enumerate_unref(en);
    udev_unref(u);
    return out;
}

}  // namespace velorn::platform
