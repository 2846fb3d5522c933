#include "platform/include/hw/usb_devices.hpp"

#include <libudev.h>
#include <libusb-1.0/libusb.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace velorn::platform {
namespace {

// One library context for the process, made on first use.
libusb_context* usb_context(int* failure) {
    static std::once_flag once;
    static libusb_context* ctx = nullptr;
    static int rc = 0;
    std::call_once(once, [] { rc = libusb_init(&ctx); });
    *failure = rc;
    return rc == 0 ? ctx : nullptr;
}

UsbError usb_error(int rc) { return UsbError{libusb_strerror(rc), rc}; }

std::optional<std::string> udev_text(udev_device* d, const char* attr) {
    const char* v = udev_device_get_sysattr_value(d, attr);
    if (!v) return std::nullopt;
    // Invalid UTF-8 becomes U+FFFD.
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(v);
    const std::size_t n = std::strlen(v);
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (!ok) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(v + i, len);
        i += len;
    }
    return out;
}

std::optional<unsigned> udev_hex(udev_device* d, const char* attr) {
    const char* v = udev_device_get_sysattr_value(d, attr);
    if (!v) return std::nullopt;
    unsigned out = 0;
    const auto* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, out, 16);
    if (ec != std::errc() || p == v) return std::nullopt;
    return out;
}

std::string instance_of(libusb_device* dev) {
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, 8);
    std::string s = std::to_string(libusb_get_bus_number(dev));
    if (n <= 0) return "usb" + s;  // a root hub
    for (int i = 0; i < n; ++i) s += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return s;
}

UsbTransferError transfer_error(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_TIMEOUT: return {UsbTransferFailure::Cancelled, rc};
        case LIBUSB_ERROR_PIPE: return {UsbTransferFailure::Stall, rc};
        case LIBUSB_ERROR_NO_DEVICE: return {UsbTransferFailure::Disconnected, rc};
        case LIBUSB_ERROR_IO: return {UsbTransferFailure::Fault, rc};
        case LIBUSB_ERROR_INVALID_PARAM: return {UsbTransferFailure::InvalidArgument, rc};
        default: return {UsbTransferFailure::Other, rc};
    }
}

unsigned timeout_ms(std::chrono::milliseconds t) { return static_cast<unsigned>(std::max<long long>(t.count(), 1)); }

}  // namespace

std::string UsbError::text() const { return code ? fmt::format("{} (error {})", message, *code) : message; }

std::expected<std::vector<UsbDeviceInfo>, UsbError> usb_list_devices() {
    udev* u = udev_new();
    if (!u) return std::unexpected(UsbError{"udev bağlamı kurulamadı", std::nullopt});
    udev_enumerate* en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "usb");
    udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
    std::vector<UsbDeviceInfo> out;
    if (const int rc = udev_enumerate_scan_devices(en); rc < 0) {
        udev_enumerate_unref(en);
        udev_unref(u);
        return std::unexpected(UsbError{std::strerror(-rc), -rc});
    }
    for (auto* e = udev_enumerate_get_list_entry(en); e; e = udev_list_entry_get_next(e)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
        if (!d) continue;
        const auto vid = udev_hex(d, "idVendor"), pid = udev_hex(d, "idProduct");
        if (vid && pid) {
            UsbDeviceInfo info;
            info.instance = udev_device_get_sysname(d);
            info.vendor_id = static_cast<std::uint16_t>(*vid);
            info.product_id = static_cast<std::uint16_t>(*pid);
            info.device_class = static_cast<std::uint8_t>(udev_hex(d, "bDeviceClass").value_or(0));
            info.device_subclass = static_cast<std::uint8_t>(udev_hex(d, "bDeviceSubClass").value_or(0));
            info.device_protocol = static_cast<std::uint8_t>(udev_hex(d, "bDeviceProtocol").value_or(0));
            info.manufacturer = udev_text(d, "manufacturer");
            info.product = udev_text(d, "product");
            info.serial = udev_text(d, "serial");
            out.push_back(std::move(info));
        }
        udev_device_unref(d);
    }
    udev_enumerate_unref(en);
    // The interfaces' classes, from the interface devices below each device.
    udev_enumerate* ifs = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(ifs, "usb");
    udev_enumerate_add_match_property(ifs, "DEVTYPE", "usb_interface");
    if (udev_enumerate_scan_devices(ifs) >= 0)
        for (auto* e = udev_enumerate_get_list_entry(ifs); e; e = udev_list_entry_get_next(e)) {
            udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
            if (!d) continue;
            udev_device* parent = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
            const auto cls = udev_hex(d, "bInterfaceClass");
            if (parent && cls) {
                const std::string owner = udev_device_get_sysname(parent);
                for (auto& info : out)
                    if (info.instance == owner) info.interface_classes.push_back(static_cast<std::uint8_t>(*cls));
            }
            udev_device_unref(d);
        }
    udev_enumerate_unref(ifs);
    udev_unref(u);
    return out;
}

std::expected<std::unique_ptr<UsbDevice>, UsbOpenError> UsbDevice::open(const std::string& instance,
                                                                         std::uint16_t vendor_id,
                                                                         std::uint16_t product_id) {
    int rc = 0;
    libusb_context* ctx = usb_context(&rc);
    if (!ctx) return std::unexpected(UsbOpenError{UsbOpenFailure::List, usb_error(rc)});
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return std::unexpected(UsbOpenError{UsbOpenFailure::List, usb_error(static_cast<int>(n))});
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
        if (d.idVendor == vendor_id && d.idProduct == product_id && instance_of(list[i]) == instance)
            found = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    if (!found) return std::unexpected(UsbOpenError{UsbOpenFailure::NotFound, {"not found", std::nullopt}});
    libusb_device_handle* h = nullptr;
    if (const int r = libusb_open(found, &h); r != 0) {
        libusb_unref_device(found);
        return std::unexpected(UsbOpenError{UsbOpenFailure::Open, usb_error(r)});
    }
    return std::unique_ptr<UsbDevice>(new UsbDevice(found, h));
}

UsbDevice::~UsbDevice() {
    libusb_close(static_cast<libusb_device_handle*>(m_handle));
    libusb_unref_device(static_cast<libusb_device*>(m_device));
}

std::expected<std::uint8_t, UsbError> UsbDevice::active_configuration() {
    int value = 0;
    if (const int rc = libusb_get_configuration(static_cast<libusb_device_handle*>(m_handle), &value); rc != 0)
        return std::unexpected(usb_error(rc));
    return static_cast<std::uint8_t>(value);
}

std::vector<UsbConfigDesc> UsbDevice::configurations() {
    auto* dev = static_cast<libusb_device*>(m_device);
    libusb_device_descriptor d{};
    std::vector<UsbConfigDesc> out;
    if (libusb_get_device_descriptor(dev, &d) != 0) return out;
    for (std::uint8_t c = 0; c < d.bNumConfigurations; ++c) {
        libusb_config_descriptor* cd = nullptr;
        if (libusb_get_config_descriptor(dev, c, &cd) != 0) continue;
        UsbConfigDesc conf;
        conf.value = cd->bConfigurationValue;
        for (int i = 0; i < cd->bNumInterfaces; ++i)
            for (int a = 0; a < cd->interface[i].num_altsetting; ++a) {
                const auto& alt = cd->interface[i].altsetting[a];
                UsbInterfaceDesc itf{alt.bInterfaceNumber, alt.bAlternateSetting, alt.bInterfaceClass,
                                     alt.bInterfaceSubClass, alt.bInterfaceProtocol, {}};
                for (int e = 0; e < alt.bNumEndpoints; ++e)
                    itf.endpoints.push_back({alt.endpoint[e].bEndpointAddress, alt.endpoint[e].bmAttributes,
                                             alt.endpoint[e].wMaxPacketSize});
                conf.interfaces.push_back(std::move(itf));
            }
        libusb_free_config_descriptor(cd);
        out.push_back(std::move(conf));
    }
    return out;
}

std::expected<void, UsbError> UsbDevice::claim_interface(std::uint8_t number) {
    if (const int rc = libusb_claim_interface(static_cast<libusb_device_handle*>(m_handle), number); rc != 0)
        return std::unexpected(usb_error(rc));
    return {};
}

void UsbDevice::release_interface(std::uint8_t number) {
    libusb_release_interface(static_cast<libusb_device_handle*>(m_handle), number);
}

std::expected<std::size_t, UsbTransferError> UsbDevice::transfer(std::uint8_t endpoint, int type,
                                                                 std::span<std::uint8_t> data,
                                                                 std::chrono::milliseconds timeout) {
    int moved = 0;
    auto* h = static_cast<libusb_device_handle*>(m_handle);
    const int len = static_cast<int>(data.size());
    const int rc = type == 3 ? libusb_interrupt_transfer(h, endpoint, data.data(), len, &moved, timeout_ms(timeout))
                             : libusb_bulk_transfer(h, endpoint, data.data(), len, &moved, timeout_ms(timeout));
    if (rc != 0) return std::unexpected(transfer_error(rc));
    return static_cast<std::size_t>(moved);
}

std::expected<std::size_t, UsbTransferError> UsbDevice::control(std::uint8_t request_type, std::uint8_t request,
                                                                std::uint16_t value, std::uint16_t index,
                                                                std::span<std::uint8_t> data,
                                                                std::chrono::milliseconds timeout) {
    const int rc = libusb_control_transfer(static_cast<libusb_device_handle*>(m_handle), request_type, request, value,
                                           index, data.data(), static_cast<std::uint16_t>(data.size()),
                                           timeout_ms(timeout));
    if (rc < 0) return std::unexpected(transfer_error(rc));
    return static_cast<std::size_t>(rc);
}

}  // namespace velorn::platform
