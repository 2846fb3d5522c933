#include "platform/include/hw/serial_ports.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace velorn::platform {
namespace {

namespace fs = std::filesystem;

std::string read_attr(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    return s;
}

std::optional<std::uint16_t> hex_attr(const fs::path& p) {
    const auto s = read_attr(p);
    if (s.empty() || s.size() > 4) return std::nullopt;
    std::uint16_t v = 0;
    for (char c : s) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = static_cast<std::uint16_t>(v * 16 + d);
    }
    return v;
}

std::string subsystem_of(const fs::path& dev) {
    std::error_code ec;
    const auto link = fs::read_symlink(dev / "subsystem", ec);
    return ec ? std::string() : link.filename().string();
}

}  // namespace

std::expected<std::vector<SerialPortInfo>, std::string> serial_ports_list() {
    std::vector<SerialPortInfo> out;
    std::error_code ec;
    fs::directory_iterator it("/sys/class/tty", ec);
    if (ec) return std::unexpected(ec.message());
    for (const auto& entry : it) {
        const auto dev_link = entry.path() / "device";
        if (!fs::exists(dev_link, ec)) continue;  // virtual consoles and ptys have no bus device
        const auto dev = fs::canonical(dev_link, ec);
        if (ec) continue;
        SerialPortInfo p;
        p.path = "/dev/" + entry.path().filename().string();
        const auto sub = subsystem_of(dev);
        if (sub == "usb-serial" || sub == "usb") p.type = "usb";
        else if (sub == "pci") p.type = "pci";
        else if (sub == "bluetooth") p.type = "bluetooth";
        else p.type = "other";
        // The platform's 8250 ports without hardware behind them are not offered.
        if (sub == "serial8250" || sub == "platform") {
            const auto type = read_attr(entry.path() / "type");
            if (type.empty() || type == "0") continue;
        }
        if (p.type == "usb") {
            for (auto up = dev; up.has_parent_path() && up != up.root_path(); up = up.parent_path()) {
                if (fs::exists(up / "idVendor", ec)) {
                    p.vendor_id = hex_attr(up / "idVendor");
                    p.product_id = hex_attr(up / "idProduct");
                    p.manufacturer = read_attr(up / "manufacturer");
                    p.product = read_attr(up / "product");
                    break;
                }
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace velorn::platform
