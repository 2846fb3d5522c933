#include "app/src/ext/hw/hid.hpp"

#include <algorithm>
#include <set>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::hid"};
inline constexpr std::size_t k_report_max = 4096;
inline constexpr auto k_read_timeout = std::chrono::milliseconds(30);
inline constexpr auto k_idle_pause = std::chrono::milliseconds(5);

using OJson = nlohmann::ordered_json;

bool hid_uint(const OJson& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

BridgeResult<std::shared_ptr<HidHandle>> hid_handle_get(HwState& st, const std::string& id) {
    std::lock_guard lock(st.hid_mutex);
    auto it = st.hid.find(id);
    if (it == st.hid.end()) return bridge_fail("not_open", "Cihaz açık değil; önce open()");
    return it->second;
}

// The report id byte, then the data.
BridgeResult<std::vector<std::uint8_t>> hid_report_build(const OJson& args) {
    std::uint8_t report_id = 0;
    if (args.is_object())
        if (auto it = args.find("reportId"); it != args.end() && hid_uint(*it)) {
            if (it->get<std::uint64_t>() > 255) return bridge_fail("bad_request", "reportId: 0–255");
            report_id = static_cast<std::uint8_t>(it->get<std::uint64_t>());
        }
    auto data = hw_data_arg(args, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->size() > k_report_max) return bridge_fail("too_large", "Rapor en çok 4096 bayt");
    std::vector<std::uint8_t> report;
    report.reserve(data->size() + 1);
    report.push_back(report_id);
    report.insert(report.end(), data->begin(), data->end());
    return report;
}

void hid_reader_loop(lib::App* app, std::weak_ptr<HwState> weak, std::string id, std::shared_ptr<HidHandle> h) {
    h->reader_id = std::this_thread::get_id();
    std::vector<std::uint8_t> buf(k_report_max);
    while (!h->stop.load() && h->delivery.wait()) {
        std::expected<std::size_t, std::string> r;
        {
            std::lock_guard lock(h->device_mutex);
            r = h->device->read(buf, k_read_timeout);
        }
        if (r && *r > 0) {
            if (auto st = weak.lock()) {
                h->delivery.sent();
                OJson report{{"id", id}, {"data", hw_base64(std::span(buf.data(), *r))}};
                // Weak: a page that never answers does not keep a closed device open.
                hw_emit_then(*app, *st, id, "usb.hid.report", report, [w = std::weak_ptr(h)] {
                    if (auto handle = w.lock()) handle->delivery.taken();
                });
            }
            continue;
        }
        if (r) {
            std::this_thread::sleep_for(k_idle_pause);
            continue;
        }
        if (h->stop.load()) return;
        h->reader_lost = true;
        k_log.info("[hw] {}: HID koptu: {}", id, r.error());
        if (auto st = weak.lock()) hw_close_notify(*app, *st, id, "disconnected");
        return;
    }
}

BridgeResult<OJson> hid_open(lib::App& app, HwState& st, const std::string& id, const DeviceGrant& grant) {
    // Opens of one state are serialised: two opens of an id never leave two readers.
    std::lock_guard opening(st.hid_open_mutex);
    {
        std::lock_guard lock(st.hid_mutex);
        if (st.hid.contains(id)) return nullptr;
    }
    if (grant.key.find('\0') != std::string::npos) return bridge_fail("bad_request", "yol geçersiz");
    auto dev = platform::HidDevice::open(grant.key);
    if (!dev) {
        if (dev.error().kind == platform::HidOpenFailure::Init) return bridge_fail("device_error", dev.error().text);
        return bridge_fail("device_denied", "HID cihazı açılamadı (Linux: hidraw udev izni): " + dev.error().text);
    }
    auto h = std::make_shared<HidHandle>();
    h->device = std::move(*dev);
    // The reader starts before the handle is published: a failed start leaves no entry and no open mark.
    lib::App* a = &app;
    std::weak_ptr<HwState> weak = hw_state(app);
    auto thread = NamedThread::spawn("vl-hid-" + id, [a, weak, id, h] { hid_reader_loop(a, weak, id, h); });
    if (!thread) return bridge_fail("error", thread.error().text());
    h->reader = std::move(*thread);
    {
        std::lock_guard lock(st.hid_mutex);
        st.hid[id] = h;
    }
    hw_set_open(app, id, true);
    // A device lost before its entry was published: its reader's close found nothing to close.
    if (h->reader_lost.load()) {
        hid_close(st, id);
        hw_set_open(app, id, false);
        return bridge_fail("device_error", "HID cihazı açılır açılmaz koptu");
    }
    k_log.info("[hw] {}: HID {} açıldı", id, grant.name);
    return nullptr;
}

BridgeResult<OJson> hid_send(HwState& st, const std::string& id, const OJson& args, bool feature) {
    auto report = hid_report_build(args);
    if (!report) return std::unexpected(std::move(report.error()));
    auto h = hid_handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    std::lock_guard lock((*h)->device_mutex);
    if (feature) {
        if (auto ok = (*h)->device->send_feature(*report); !ok) return bridge_fail("device_error", ok.error());
        return nullptr;
    }
    auto n = (*h)->device->write(*report);
    if (!n) return bridge_fail("device_error", n.error());
    return OJson{{"bytesWritten", *n}};
}

BridgeResult<OJson> hid_receive_feature(HwState& st, const std::string& id, const OJson& args) {
    std::uint8_t report_id = 0;
    std::uint64_t length = 64;
    if (args.is_object()) {
        if (auto it = args.find("reportId"); it != args.end() && hid_uint(*it) && it->get<std::uint64_t>() < 256)
            report_id = static_cast<std::uint8_t>(it->get<std::uint64_t>());
        if (auto it = args.find("length"); it != args.end() && hid_uint(*it)) length = it->get<std::uint64_t>();
    }
    const std::size_t size = length == 0 ? 2 : static_cast<std::size_t>(std::min<std::uint64_t>(length, k_report_max)) + 1;
    auto h = hid_handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    std::vector<std::uint8_t> buf(size, 0);
    buf[0] = report_id;
    std::lock_guard lock((*h)->device_mutex);
    auto n = (*h)->device->get_feature(buf);
    if (!n) return bridge_fail("device_error", n.error());
    return OJson{{"data", hw_base64(std::span(buf.data(), std::min(size, *n)))}};
}

std::string hid_trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

bool hid_protected(const platform::HidDeviceInfo& e) {
    return e.usage_page == 0xF1D0 || (e.usage_page == 0x01 && (e.usage == 0x02 || e.usage == 0x06 || e.usage == 0x07));
}

}  // namespace

void hid_close(HwState& st, const std::string& id) {
    std::shared_ptr<HidHandle> h;
    {
        std::lock_guard lock(st.hid_mutex);
        auto it = st.hid.find(id);
        if (it == st.hid.end()) return;
        h = std::move(it->second);
        st.hid.erase(it);
    }
    h->stop = true;
    h->delivery.close();
    // The reader looks at the stop flag after every 30 ms read and wakes from its wait for the pages; a
    // lost device is closed from the reader.
    if (!h->reader.joinable()) return;
    if (h->reader_id.load() == std::this_thread::get_id()) h->reader.detach();
    else h->reader.join();
}

BridgeResult<OJson> hid_call(lib::App& app, const std::string& op, const std::string& id, const DeviceGrant& grant,
                             const OJson& args) {
    auto st = hw_state(app);
    if (op == "open") return hid_open(app, *st, id, grant);
    if (op == "close") {
        hid_close(*st, id);
        hw_set_open(app, id, false);
        return nullptr;
    }
    if (op == "sendReport") return hid_send(*st, id, args, false);
    if (op == "sendFeatureReport") return hid_send(*st, id, args, true);
    if (op == "receiveFeatureReport") return hid_receive_feature(*st, id, args);
    return bridge_fail("unknown_method", "bilinmeyen yöntem: usb.hid." + op);
}

std::vector<ChooserRow> hid_rows(const std::vector<platform::HidDeviceInfo>& entries, const OJson& request) {
    std::set<std::string> protected_paths, seen;
    for (const auto& e : entries)
        if (hid_protected(e)) protected_paths.insert(e.path);
    const auto filters = hw_filters(request);
    auto matches = [&](const platform::HidDeviceInfo& e) {
        if (filters.empty()) return true;
        for (const auto& f : filters) {
            bool ok = true;
            const std::pair<const char*, std::uint16_t> members[] = {
                {"vendorId", e.vendor_id}, {"productId", e.product_id}, {"usagePage", e.usage_page}, {"usage", e.usage}};
            for (const auto& [m, have] : members)
                if (auto it = f.find(m); it != f.end() && hid_uint(*it) && it->get<std::uint64_t>() != have) ok = false;
            if (ok) return true;
        }
        return false;
    };
    std::vector<ChooserRow> rows;
    for (const auto& e : entries) {
        if (protected_paths.contains(e.path)) continue;
        if (!seen.insert(e.path).second) continue;  // the first entry of a path stands for the device
        if (!matches(e)) continue;
        ChooserRow r;
        r.key = e.path;
        const std::string ids = fmt::format("{:04x}:{:04x}", e.vendor_id, e.product_id);
        const auto product = hid_trim(e.product.value_or(""));
        r.name = product.empty() ? "HID " + ids : product;
        r.details = ids;
        if (const auto m = hid_trim(e.manufacturer.value_or("")); !m.empty()) r.details += " \xC2\xB7 " + m;
        if (e.usage_page != 0) r.details += fmt::format(" \xC2\xB7 usage {:04x}:{:04x}", e.usage_page, e.usage);
        r.info = OJson{{"vendorId", e.vendor_id},
                       {"productId", e.product_id},
                       {"usagePage", e.usage_page},
                       {"usage", e.usage},
                       {"productName", e.product ? OJson(*e.product) : OJson(nullptr)},
                       {"interfaceNumber", e.interface_number}};
        rows.push_back(std::move(r));
    }
    return rows;
}

BridgeResult<std::vector<ChooserRow>> hid_list(const OJson& request) {
    auto entries = platform::hid_enumerate_all();
    if (!entries) return bridge_fail("device_error", "HID cihazları listelenemedi: " + entries.error());
    return hid_rows(*entries, request);
}

}  // namespace velorn::app::ext
