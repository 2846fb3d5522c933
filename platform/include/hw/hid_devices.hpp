#pragma once
// HID devices: enumeration with one entry per top-level collection, opening by path, reports in and
// out, feature reports. Linux: hidapi's hidraw backend (devices found through libudev).

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velorn::platform {

struct HidDeviceInfo {
    std::string path;  // "/dev/hidraw3"
    std::uint16_t vendor_id = 0, product_id = 0;
    std::uint16_t usage_page = 0, usage = 0;
    int interface_number = -1;
    std::optional<std::string> product, manufacturer, serial;  // none when the device reports none
};

// Every HID entry; a device with several top-level collections appears once per collection, in its
// report descriptor's order. Fails with the library's text.
std::expected<std::vector<HidDeviceInfo>, std::string> hid_enumerate_all();

// The top-level collections (usage page, usage) of a report descriptor, in order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> hid_top_collections(std::span<const std::uint8_t> descriptor);

enum class HidOpenFailure { Init, Open };
struct HidOpenError {
    HidOpenFailure kind;
    std::string text;
};

class HidDevice {
public:
    static std::expected<std::unique_ptr<HidDevice>, HidOpenError> open(const std::string& path);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    // `report` starts with the report id. The count written, or the library's text.
    std::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report);
    // Waits at most `timeout`; 0 bytes when nothing came.
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout);
    std::expected<void, std::string> send_feature(std::span<const std::uint8_t> report);
    // `buffer[0]` holds the report id; the count read (report id included).
    std::expected<std::size_t, std::string> get_feature(std::span<std::uint8_t> buffer);

private:
    explicit HidDevice(void* dev) : m_dev(dev) {}
    std::string error_text();
    void* m_dev;  // hid_device*
};

}  // namespace velorn::platform
