#include "app/src/ext/hw/usb.hpp"

#include <algorithm>
#include <charconv>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::usb"};
inline constexpr std::uint64_t k_in_max = 1'048'576;
inline constexpr std::size_t k_control_max = 4096;

using OJson = nlohmann::ordered_json;

std::optional<std::uint64_t> usb_int(const OJson& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0)) return it->get<std::uint64_t>();
    return std::nullopt;
}

std::chrono::milliseconds usb_timeout(const OJson& args) {
    if (!args.is_object() || !args.contains("timeout")) return std::chrono::milliseconds(5000);
    const auto& v = args["timeout"];
    if (!v.is_number_integer() && !v.is_number_unsigned()) return std::chrono::milliseconds(5000);
    const auto n = v.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 60000))
                                          : v.get<std::int64_t>();
    return std::chrono::milliseconds(std::clamp<std::int64_t>(n, 10, 60000));
}

bool protected_class(std::uint8_t c) {
    return c == 0x01 || c == 0x03 || c == 0x08 || c == 0x0B || c == 0x0E || c == 0x10 || c == 0xE0;
}

std::string_view endpoint_type(std::uint8_t attributes) {
    switch (attributes & 3) {
        case 0: return "control";
        case 1: return "isochronous";
        case 2: return "bulk";
        default: return "interrupt";
    }
}

const platform::UsbConfigDesc* active_config(const UsbHandle& h) {
    for (const auto& c : h.configs)
        if (c.value == h.configuration) return &c;
    return nullptr;
}

OJson open_result(const UsbHandle& h) {
    const auto* conf = active_config(h);
    if (!conf) return OJson{{"interfaces", OJson::array()}};
    OJson interfaces = OJson::array();
    for (const auto& itf : conf->interfaces) {
        if (itf.alternate != 0) continue;
        OJson eps = OJson::array();
        for (const auto& e : itf.endpoints)
            eps.push_back(OJson{{"endpointNumber", e.address & 0x0F},
                                {"direction", (e.address & 0x80) ? "in" : "out"},
                                {"type", endpoint_type(e.attributes)},
                                {"packetSize", e.max_packet & 0x7FF}});
        interfaces.push_back(OJson{{"interfaceNumber", itf.number},
                                   {"interfaceClass", itf.cls},
                                   {"interfaceSubclass", itf.subclass},
                                   {"interfaceProtocol", itf.protocol},
                                   {"protected", protected_class(itf.cls)},
                                   {"endpoints", std::move(eps)}});
    }
    return OJson{{"configurationValue", h.configuration}, {"interfaces", std::move(interfaces)}};
}

BridgeResult<std::shared_ptr<UsbHandle>> usb_handle_get(HwState& st, const std::string& id) {
    std::lock_guard lock(st.usb_mutex);
    auto it = st.usb.find(id);
    if (it == st.usb.end()) return bridge_fail("not_open", "Cihaz açık değil; önce open()");
    return it->second;
}

std::unexpected<BridgeError> transfer_failed(const platform::UsbTransferError& e) {
    using F = platform::UsbTransferFailure;
    switch (e.kind) {
        case F::Cancelled: return bridge_fail("timeout", "Aktarım zaman aşımı");
        case F::Stall: return bridge_fail("stall", "Uç nokta durdu (stall)");
        case F::Disconnected: return bridge_fail("device_gone", "Cihaz çıkarıldı");
        case F::Fault: return bridge_fail("device_error", "hardware fault or protocol violation");
        case F::InvalidArgument: return bridge_fail("device_error", "invalid or unsupported argument");
        case F::Other: break;
    }
    return bridge_fail("device_error", fmt::format("unknown (error {})", e.code));
}

// The key's instance and ids: "<instance>|vvvv:pppp".
std::optional<std::tuple<std::string, std::uint16_t, std::uint16_t>> split_key(const std::string& key) {
    const auto bar = key.rfind('|');
    if (bar == std::string::npos || key.size() - bar != 10 || key[bar + 5] != ':') return std::nullopt;
    unsigned vid = 0, pid = 0;
    const char* v = key.data() + bar + 1;
    if (std::from_chars(v, v + 4, vid, 16).ptr != v + 4 || std::from_chars(v + 5, v + 9, pid, 16).ptr != v + 9)
        return std::nullopt;
    return std::tuple{key.substr(0, bar), static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
}

BridgeResult<OJson> usb_open(lib::App& app, HwState& st, const std::string& id, const DeviceGrant& grant) {
    {
        std::lock_guard lock(st.usb_mutex);
        if (auto it = st.usb.find(id); it != st.usb.end()) return open_result(*it->second);
    }
    // The system's listing decides whether the device is still attached (the library's own list
    // may lag behind an unplug).
    auto attached = platform::usb_list_devices();
    if (!attached) return bridge_fail("device_error", attached.error().text());
    const auto key = split_key(grant.key);
    if (!key || std::none_of(attached->begin(), attached->end(),
                             [&](const auto& d) { return usb_device_key(d) == grant.key; }))
        return bridge_fail("device_gone", "Cihaz çıkarılmış; yeniden request() ile seç");
    auto dev = platform::UsbDevice::open(std::get<0>(*key), std::get<1>(*key), std::get<2>(*key));
    if (!dev) {
        switch (dev.error().kind) {
            case platform::UsbOpenFailure::List: return bridge_fail("device_error", dev.error().error.text());
            case platform::UsbOpenFailure::NotFound:
                return bridge_fail("device_gone", "Cihaz çıkarılmış; yeniden request() ile seç");
            case platform::UsbOpenFailure::Open: break;
        }
        return bridge_fail("device_denied", "Cihaz açılamadı (izin ya da sürücü; Windows'ta WinUSB gerekir): " +
                                                dev.error().error.text());
    }
    auto h = std::make_shared<UsbHandle>();
    h->device = std::shared_ptr<platform::UsbDevice>(std::move(*dev));
    h->configuration = h->device->active_configuration().value_or(0);
    h->configs = h->device->configurations();
    {
        std::lock_guard lock(st.usb_mutex);
        st.usb[id] = h;  // a concurrent open's entry is replaced and dropped
    }
    hw_set_open(app, id, true);
    k_log.info("[hw] {}: USB {} açıldı", id, grant.name);
    return open_result(*h);
}

BridgeResult<OJson> usb_claim(HwState& st, const std::string& id, const OJson& args) {
    const auto n = usb_int(args, "interfaceNumber");
    if (!n || *n > 255) return bridge_fail("bad_request", "interfaceNumber gerekli");
    const auto number = static_cast<std::uint8_t>(*n);
    auto h = usb_handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    auto& handle = **h;
    {
        std::lock_guard lock(handle.mutex);
        if (handle.claimed.contains(number)) return nullptr;
    }
    const auto* conf = active_config(handle);
    if (!conf) {
        if (handle.configuration == 0) return bridge_fail("device_error", "device is not configured");
        return bridge_fail("device_error", fmt::format("no descriptor found for active configuration {}", handle.configuration));
    }
    const auto itf = std::find_if(conf->interfaces.begin(), conf->interfaces.end(),
                                  [&](const auto& i) { return i.number == number && i.alternate == 0; });
    if (itf == conf->interfaces.end()) return bridge_fail("bad_request", fmt::format("{} numaralı arayüz yok", number));
    if (protected_class(itf->cls))
        return bridge_fail("protected_interface",
                           fmt::format("Korunan USB sınıfı (0x{:02x}); HID için velorn.usb.hid kullan", itf->cls));
    auto claimed = handle.device->claim_interface(number);
    if (!claimed) claimed = handle.device->claim_interface(number);
    if (!claimed)
        return bridge_fail("device_busy",
                           "Arayüz alınamadı (başka bir sürücü/uygulama kullanıyor olabilir): " + claimed.error().text());
    auto claim = std::make_shared<UsbClaim>();
    claim->device = handle.device;
    claim->number = number;
    std::lock_guard lock(handle.mutex);
    handle.claimed[number] = std::move(claim);
    return nullptr;
}

struct FoundEndpoint {
    std::shared_ptr<UsbClaim> claim;
    platform::UsbEndpointDesc endpoint;
};

BridgeResult<FoundEndpoint> usb_find_endpoint(UsbHandle& h, std::uint8_t address) {
    const auto* conf = active_config(h);
    std::lock_guard lock(h.mutex);
    if (conf)
        for (const auto& [number, claim] : h.claimed)
            for (const auto& itf : conf->interfaces) {
                if (itf.number != number || itf.alternate != 0) continue;  // alternate settings never change here
                for (const auto& e : itf.endpoints)
                    if (e.address == address) return FoundEndpoint{claim, e};
            }
    return bridge_fail("bad_request",
                       fmt::format("Uç nokta 0x{:02x} talep edilmiş bir arayüzde yok (önce claimInterface)", address));
}

BridgeResult<OJson> usb_transfer(HwState& st, const std::string& id, const OJson& args, bool in) {
    auto h = usb_handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    const auto ep = usb_int(args, "endpointNumber");
    if (!ep || *ep < 1 || *ep > 15) return bridge_fail("bad_request", "endpointNumber: 1–15");
    std::vector<std::uint8_t> buffer;
    std::uint64_t length = 0;
    if (in) {
        const auto l = usb_int(args, "length");
        if (!l || *l < 1 || *l > k_in_max) return bridge_fail("bad_request", "length: 1–1048576");
        length = *l;
    } else {
        auto data = hw_data_arg(args, "data");
        if (!data) return std::unexpected(std::move(data.error()));
        buffer = std::move(*data);
    }
    const auto address = static_cast<std::uint8_t>(*ep | (in ? 0x80 : 0));
    auto found = usb_find_endpoint(**h, address);
    if (!found) return std::unexpected(std::move(found.error()));
    const auto timeout = usb_timeout(args);
    const int type = found->endpoint.attributes & 3;
    if (type != 2 && type != 3) return bridge_fail("unsupported", "Yalnız bulk / interrupt uç noktaları");
    if (in) {
        const std::uint64_t packet = std::max<std::uint16_t>(found->endpoint.max_packet & 0x7FF, 1);
        buffer.resize(static_cast<std::size_t>((length + packet - 1) / packet * packet));
    }
    auto moved = found->claim->device->transfer(address, type, buffer, timeout);
    if (!moved) return transfer_failed(moved.error());
    if (in) {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(length), *moved);
        return OJson{{"data", hw_base64(std::span(buffer.data(), n))}};
    }
    return OJson{{"bytesWritten", std::min(buffer.size(), *moved)}};
}

BridgeResult<OJson> usb_control(HwState& st, const std::string& id, const OJson& args, bool in) {
    auto h = usb_handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    const OJson& setup = args.is_object() && args.contains("setup") ? args["setup"] : args;
    auto text = [&](const char* k) -> std::string {
        if (!setup.is_object() || !setup.contains(k) || !setup[k].is_string()) return {};
        return setup[k].get<std::string>();
    };
    const auto type = text("requestType");
    if (type != "class" && type != "vendor") return bridge_fail("bad_request", "requestType: class | vendor");
    const auto recipient = text("recipient");
    const std::vector<std::string> recipients = {"device", "interface", "endpoint", "other"};
    const auto r = std::find(recipients.begin(), recipients.end(), recipient);
    if (r == recipients.end()) return bridge_fail("bad_request", "recipient: device | interface | endpoint | other");
    const auto request = usb_int(setup, "request");
    if (!request || *request > 255) return bridge_fail("bad_request", "request gerekli");
    const auto value = usb_int(setup, "value");
    if (!value || *value > 65535) return bridge_fail("bad_request", "value gerekli");
    const auto index = usb_int(setup, "index");
    if (!index || *index > 65535) return bridge_fail("bad_request", "index gerekli");
    std::shared_ptr<UsbClaim> carrier;
    {
        std::lock_guard lock((*h)->mutex);
        if ((*h)->claimed.empty()) return bridge_fail("not_claimed", "Önce claimInterface");
        carrier = (*h)->claimed.begin()->second;
        if (recipient == "interface" && !(*h)->claimed.contains(static_cast<std::uint8_t>(*index & 0xFF)))
            return bridge_fail("not_claimed", "Hedef arayüz talep edilmemiş");
    }
    // The kernel hands an endpoint's request to the endpoint's interface, claiming it when free
    // (a protected one among them): the endpoint must be on an interface claimed here.
    if (recipient == "endpoint" && (*index & 0x7F) != 0 &&
        !usb_find_endpoint(**h, static_cast<std::uint8_t>(*index & 0xFF)))
        return bridge_fail("not_claimed", "Hedef uç nokta talep edilmiş bir arayüzde yok");
    const auto timeout = usb_timeout(args);
    const auto request_type = static_cast<std::uint8_t>((in ? 0x80 : 0) | ((type == "class" ? 1 : 2) << 5) |
                                                        static_cast<int>(r - recipients.begin()));
    std::vector<std::uint8_t> data;
    if (!in) {
        if (args.is_object() && args.contains("data")) {
            auto d = hw_data_arg(args, "data");
            if (!d) return std::unexpected(std::move(d.error()));
            if (d->size() > k_control_max) return bridge_fail("too_large", "En çok 4096 bayt");
            data = std::move(*d);
        }
    } else {
        const auto length = usb_int(args, "length");
        if (!length || *length > k_control_max) return bridge_fail("bad_request", "length: 0–4096");
        data.resize(static_cast<std::size_t>(*length));
    }
    auto moved = carrier->device->control(request_type, static_cast<std::uint8_t>(*request),
                                          static_cast<std::uint16_t>(*value), static_cast<std::uint16_t>(*index), data,
                                          timeout);
    if (!moved) return transfer_failed(moved.error());
    if (in) return OJson{{"data", hw_base64(std::span(data.data(), std::min(data.size(), *moved)))}};
    return OJson{{"bytesWritten", data.size()}};
}

std::string usb_trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

OJson text_or_null(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

}  // namespace

UsbClaim::~UsbClaim() {
    if (device) device->release_interface(number);
}

std::string usb_device_key(const platform::UsbDeviceInfo& d) {
    return fmt::format("{}|{:04x}:{:04x}", d.instance, d.vendor_id, d.product_id);
}

void usb_close(HwState& st, const std::string& id) {
    std::shared_ptr<UsbHandle> h;
    {
        std::lock_guard lock(st.usb_mutex);
        auto it = st.usb.find(id);
        if (it == st.usb.end()) return;
        h = std::move(it->second);
        st.usb.erase(it);
    }
    // Running transfers keep their shares; the device closes when the last one ends.
}

BridgeResult<OJson> usb_call(lib::App& app, const std::string& op, const std::string& id, const DeviceGrant& grant,
                             const OJson& args) {
    auto st = hw_state(app);
    BridgeResult<OJson> out;
    if (op == "open") out = usb_open(app, *st, id, grant);
    else if (op == "close") {
        usb_close(*st, id);
        hw_set_open(app, id, false);
        return nullptr;
    } else if (op == "claimInterface") out = usb_claim(*st, id, args);
    else if (op == "releaseInterface") {
        const auto n = usb_int(args, "interfaceNumber");
        auto h = usb_handle_get(*st, id);
        if (!h) return std::unexpected(std::move(h.error()));
        std::shared_ptr<UsbClaim> released;  // released outside the lock
        if (n && *n <= 255) {
            std::lock_guard lock((*h)->mutex);
            if (auto it = (*h)->claimed.find(static_cast<std::uint8_t>(*n)); it != (*h)->claimed.end()) {
                released = std::move(it->second);
                (*h)->claimed.erase(it);
            }
        }
        return nullptr;
    } else if (op == "transferIn") out = usb_transfer(*st, id, args, true);
    else if (op == "transferOut") out = usb_transfer(*st, id, args, false);
    else if (op == "controlTransferIn") out = usb_control(*st, id, args, true);
    else if (op == "controlTransferOut") out = usb_control(*st, id, args, false);
    else return bridge_fail("unknown_method", "bilinmeyen yöntem: usb." + op);
    if (!out && out.error().code == "device_gone") {
        bool open = false;
        {
            std::lock_guard lock(st->usb_mutex);
            open = st->usb.contains(id);
        }
        if (open) hw_close_notify(app, id, "disconnected");
    }
    return out;
}

std::vector<ChooserRow> usb_rows(const std::vector<platform::UsbDeviceInfo>& devices, const OJson& request) {
    const auto filters = hw_filters(request);
    auto matches = [&](const platform::UsbDeviceInfo& d) {
        if (filters.empty()) return true;
        for (const auto& f : filters) {
            bool ok = true;
            if (auto v = usb_int(f, "vendorId"); v && *v != d.vendor_id) ok = false;
            if (auto v = usb_int(f, "productId"); v && *v != d.product_id) ok = false;
            if (auto v = usb_int(f, "classCode"); v && *v != d.device_class &&
                                                  std::find(d.interface_classes.begin(), d.interface_classes.end(), *v) ==
                                                      d.interface_classes.end())
                ok = false;
            if (auto it = f.find("serialNumber"); it != f.end() && it->is_string() &&
                                                  (!d.serial || *d.serial != it->get_ref<const std::string&>()))
                ok = false;
            if (ok) return true;
        }
        return false;
    };
    std::vector<ChooserRow> rows;
    for (const auto& d : devices) {
        if (d.device_class == 9) continue;  // hubs
        if (!matches(d)) continue;
        ChooserRow r;
        r.key = usb_device_key(d);
        const std::string ids = fmt::format("{:04x}:{:04x}", d.vendor_id, d.product_id);
        const auto product = usb_trim(d.product.value_or(""));
        const auto maker = usb_trim(d.manufacturer.value_or(""));
        r.name = !product.empty() ? product : !maker.empty() ? maker + " " + ids : "USB " + ids;
        r.details = maker.empty() ? ids : ids + " \xC2\xB7 " + maker;
        r.info = OJson{{"vendorId", d.vendor_id},
                       {"productId", d.product_id},
                       {"deviceClass", d.device_class},
                       {"deviceSubclass", d.device_subclass},
                       {"deviceProtocol", d.device_protocol},
                       {"manufacturerName", text_or_null(d.manufacturer)},
                       {"productName", text_or_null(d.product)},
                       {"serialNumber", text_or_null(d.serial)}};
        rows.push_back(std::move(r));
    }
    return rows;
}

BridgeResult<std::vector<ChooserRow>> usb_list(const OJson& request) {
    auto devices = platform::usb_list_devices();
    if (!devices) return bridge_fail("device_error", "USB cihazları listelenemedi: " + devices.error().text());
    return usb_rows(*devices, request);
}

}  // namespace velorn::app::ext
