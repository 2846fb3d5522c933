#pragma once
// The system battery as sysfs reports it (<root>/<supply>/type, capacity, online).

#include <filesystem>
#include <optional>

namespace velorn::platform {

struct PowerStatus {
    int percent = 0;        // 0..100
    bool on_mains = false;  // a mains supply is online
};

// None without a system battery (type "Battery", scope not "Device") or without a readable capacity
// of at most 100.
std::optional<PowerStatus> read_power_status(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace velorn::platform
