#pragma once
// USB devices: the attached devices as the system lists them (ids, classes, strings, interface
// classes), and an open device: its configuration descriptors, claiming interfaces, bulk, interrupt
// and control transfers. Linux: listing through libudev, access through libusb (synchronous
// transfers); kernel drivers are never detached.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velorn::platform {

struct UsbDeviceInfo {
    std::string instance;  // bus and port numbers, "1-1.4": unique while the device stays attached
    std::uint16_t vendor_id = 0, product_id = 0;
    std::uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
    std::optional<std::string> manufacturer, product, serial;  // invalid UTF-8 replaced
    std::vector<std::uint8_t> interface_classes;
};

// The library's failure: its text and, when it has one, its error number.
struct UsbError {
    std::string message;
    std::optional<int> code;
    std::string text() const;  // "message (error N)"
};

std::expected<std::vector<UsbDeviceInfo>, UsbError> usb_list_devices();

struct UsbEndpointDesc {
    std::uint8_t address = 0, attributes = 0;
    std::uint16_t max_packet = 0;
};
struct UsbInterfaceDesc {
    std::uint8_t number = 0, alternate = 0, cls = 0, subclass = 0, protocol = 0;
    std::vector<UsbEndpointDesc> endpoints;
};
struct UsbConfigDesc {
    std::uint8_t value = 0;
    std::vector<UsbInterfaceDesc> interfaces;  // in descriptor order, every alternate setting
};

enum class UsbTransferFailure { Cancelled, Stall, Disconnected, Fault, InvalidArgument, Other };
struct UsbTransferError {
    UsbTransferFailure kind;
    int code = 0;
};

enum class UsbOpenFailure { List, NotFound, Open };
struct UsbOpenError {
    UsbOpenFailure kind;
    UsbError error;
};

class UsbDevice {
public:
    // The attached device with this instance and these ids.
    static std::expected<std::unique_ptr<UsbDevice>, UsbOpenError> open(const std::string& instance,
                                                                          std::uint16_t vendor_id,
                                                                          std::uint16_t product_id);
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    // The active configuration's value (0: not configured).
    std::expected<std::uint8_t, UsbError> active_configuration();
    std::vector<UsbConfigDesc> configurations();
    // Busy when a kernel driver or another program holds it.
    std::expected<void, UsbError> claim_interface(std::uint8_t number);
    void release_interface(std::uint8_t number);
    // Bulk (type 2) or interrupt (type 3) transfer on an endpoint address; the bytes moved.
    std::expected<std::size_t, UsbTransferError> transfer(std::uint8_t endpoint, int type, std::span<std::uint8_t> data,
                                                          std::chrono::milliseconds timeout);
    std::expected<std::size_t, UsbTransferError> control(std::uint8_t request_type, std::uint8_t request,
                                                         std::uint16_t value, std::uint16_t index,
                                                         std::span<std::uint8_t> data, std::chrono::milliseconds timeout);

private:
    UsbDevice(void* device, void* handle) : m_device(device), m_handle(handle) {}
    void* m_device;  // libusb_device*, referenced
    void* m_handle;  // libusb_device_handle*
};

}  // namespace velorn::platform
