#include "platform/include/hw/hid_devices.hpp"

#include <hidapi/hidapi.h>
#include <libudev.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace velorn::platform {
namespace {

// hidapi keeps its last global error in one slot: enumeration and opening take turns.
std::mutex& hid_global_mutex() {
    static std::mutex m;
    return m;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> wide(const wchar_t* w) {
    if (!w) return std::nullopt;
    std::string out;
    for (; *w; ++w) append_utf8(out, static_cast<char32_t>(*w));
    return out;
}

std::string error_or(const wchar_t* w, const char* fallback) {
    auto s = wide(w);
    return s && !s->empty() ? *s : std::string(fallback);
}

// The path as text, invalid UTF-8 replaced.
std::string path_text(const char* p) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(p);
    const std::size_t n = std::strlen(p);
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (int k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (!ok) {
            append_utf8(out, 0xFFFD);
            ++i;
            continue;
        }
        out.append(p + i, static_cast<std::size_t>(len));
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// The report descriptor of a hidraw node, from the HID device above it.
std::vector<std::uint8_t> report_descriptor(udev* u, const std::string& node) {
    const auto slash = node.rfind('/');
    const std::string sysname = slash == std::string::npos ? node : node.substr(slash + 1);
    udev_device* raw = udev_device_new_from_subsystem_sysname(u, "hidraw", sysname.c_str());
    if (!raw) return {};
    std::vector<std::uint8_t> out;
    if (udev_device* hid = udev_device_get_parent_with_subsystem_devtype(raw, "hid", nullptr)) {
        std::ifstream in(std::string(udev_device_get_syspath(hid)) + "/report_descriptor", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    udev_device_unref(raw);
    return out;
}

}  // namespace

std::vector<std::pair<std::uint16_t, std::uint16_t>> hid_top_collections(std::span<const std::uint8_t> d) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    std::uint32_t page = 0, usage = 0;
    bool have_usage = false, extended = false;
    int depth = 0;
    for (std::size_t i = 0; i < d.size();) {
        const std::uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size byte, tag byte, data
            if (i + 1 >= d.size()) break;
            i += 3 + d[i + 1];
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + size > d.size()) break;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < size; ++k) v |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
        const int type = (prefix >> 2) & 3, tag = prefix >> 4;
        if (type == 1 && tag == 0) page = v;  // Usage Page
        if (type == 2 && tag == 0 && !have_usage) {  // first Usage before the collection
            usage = v;
            have_usage = true;
            extended = size == 4;  // an extended usage carries its own page
        }
        if (type == 0 && tag == 0xA) {  // Collection
            if (depth == 0) {
                const auto p = static_cast<std::uint16_t>(extended ? usage >> 16 : page);
                out.emplace_back(p, static_cast<std::uint16_t>(usage & 0xFFFF));
            }
            ++depth;
        }
        if (type == 0 && tag == 0xC && depth > 0) --depth;  // End Collection
        if (type == 0) {  // main items end the local state
            have_usage = extended = false;
            usage = 0;
        }
        i += 1 + size;
    }
    return out;
}

std::expected<std::vector<HidDeviceInfo>, std::string> hid_enumerate_all() {
    std::lock_guard lock(hid_global_mutex());
    if (hid_init() != 0) return std::unexpected(error_or(hid_error(nullptr), "hid_init failed"));
    udev* u = udev_new();
    if (!u) return std::unexpected(std::string("udev bağlamı kurulamadı"));
    // hidapi answers an empty system and a failed scan alike, without a list; only udev can fail here.
    hid_device_info* list = hid_enumerate(0, 0);
    std::vector<HidDeviceInfo> out;
    for (auto* i = list; i; i = i->next) {
        HidDeviceInfo d;
        d.path = path_text(i->path ? i->path : "");
        d.vendor_id = i->vendor_id;
        d.product_id = i->product_id;
        d.usage_page = i->usage_page;
        d.usage = i->usage;
        d.interface_number = i->interface_number;
        d.product = wide(i->product_string);
        d.manufacturer = wide(i->manufacturer_string);
        d.serial = wide(i->serial_number);
        // hidapi lists one usage per device; the others come from the report descriptor.
        auto tops = hid_top_collections(report_descriptor(u, i->path ? i->path : ""));
        if (tops.empty()) {
            out.push_back(std::move(d));
            continue;
        }
        for (const auto& [page, usage] : tops) {
            HidDeviceInfo e = d;
            e.usage_page = page;
            e.usage = usage;
            out.push_back(std::move(e));
        }
    }
    udev_unref(u);
    hid_free_enumeration(list);
    return out;
}

std::expected<std::unique_ptr<HidDevice>, HidOpenError> HidDevice::open(const std::string& path) {
    std::lock_guard lock(hid_global_mutex());
    if (hid_init() != 0)
        return std::unexpected(HidOpenError{HidOpenFailure::Init, error_or(hid_error(nullptr), "hid_init failed")});
    hid_device* dev = hid_open_path(path.c_str());
    if (!dev)
        return std::unexpected(HidOpenError{HidOpenFailure::Open, error_or(hid_error(nullptr), "hid_open_path failed")});
    return std::unique_ptr<HidDevice>(new HidDevice(dev));
}

HidDevice::~HidDevice() { hid_close(static_cast<hid_device*>(m_dev)); }

std::string HidDevice::error_text() { return error_or(hid_error(static_cast<hid_device*>(m_dev)), "HID error"); }

std::expected<std::size_t, std::string> HidDevice::write(std::span<const std::uint8_t> report) {
    const int n = hid_write(static_cast<hid_device*>(m_dev), report.data(), report.size());
    if (n < 0) return std::unexpected(error_text());
    return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::string> HidDevice::read(std::span<std::uint8_t> into, std::chrono::milliseconds timeout) {
    const int n = hid_read_timeout(static_cast<hid_device*>(m_dev), into.data(), into.size(), static_cast<int>(timeout.count()));
    if (n < 0) return std::unexpected(error_text());
    return static_cast<std::size_t>(n);
}

std::expected<void, std::string> HidDevice::send_feature(std::span<const std::uint8_t> report) {
    if (hid_send_feature_report(static_cast<hid_device*>(m_dev), report.data(), report.size()) < 0)
        return std::unexpected(error_text());
    return {};
}

std::expected<std::size_t, std::string> HidDevice::get_feature(std::span<std::uint8_t> buffer) {
    const int n = hid_get_feature_report(static_cast<hid_device*>(m_dev), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(error_text());
    return static_cast<std::size_t>(n);
}

}  // namespace velorn::platform
