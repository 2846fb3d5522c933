#include "app/src/ext/hw/serial.hpp"

#include <algorithm>
#include <thread>

#include "app/src/ext/hw/grants.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw::serial"};
inline constexpr std::size_t k_write_max = 65536;
// The most one write hands the port at a time, under the port lock: signal calls and other writes on
// the port go between pieces, and a close or stop ends a long write within one piece.
inline constexpr std::size_t k_piece = 256;
inline constexpr std::size_t k_read_buffer = 16384;
inline constexpr auto k_serial_read_timeout = std::chrono::milliseconds(40);
inline constexpr auto k_write_stall = std::chrono::seconds(10);

bool non_negative_int(const nlohmann::ordered_json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

BridgeResult<platform::SerialSettings> open_options(const nlohmann::ordered_json& args) {
    nlohmann::ordered_json o = args;
    if (args.is_object() && args.contains("options")) o = args["options"];
    if (!o.is_object()) o = nlohmann::ordered_json::object();
    platform::SerialSettings s;
    auto baud = o.find("baudRate");
    if (baud == o.end() || !non_negative_int(*baud) || baud->get<std::uint64_t>() < 50 ||
        baud->get<std::uint64_t>() > 4000000)
        return bridge_fail("bad_request", "baudRate gerekli (50–4000000)");
    s.baud = static_cast<std::uint32_t>(baud->get<std::uint64_t>());
    if (auto it = o.find("dataBits"); it != o.end() && non_negative_int(*it)) {
        const auto v = it->get<std::uint64_t>();
        if (v < 5 || v > 8) return bridge_fail("bad_request", "dataBits: 5–8");
        s.data_bits = static_cast<int>(v);
    }
    if (auto it = o.find("stopBits"); it != o.end() && non_negative_int(*it)) {
        const auto v = it->get<std::uint64_t>();
        if (v != 1 && v != 2) return bridge_fail("bad_request", "stopBits: 1 | 2");
        s.stop_bits = static_cast<int>(v);
    }
    if (auto it = o.find("parity"); it != o.end() && it->is_string()) {
        const auto& v = it->get_ref<const std::string&>();
        if (v == "none") s.parity = platform::SerialParity::None;
        else if (v == "even") s.parity = platform::SerialParity::Even;
        else if (v == "odd") s.parity = platform::SerialParity::Odd;
        else return bridge_fail("bad_request", "parity: none | even | odd");
    }
    if (auto it = o.find("flowControl"); it != o.end() && it->is_string()) {
        const auto& v = it->get_ref<const std::string&>();
        if (v == "none") s.flow = platform::SerialFlow::None;
        else if (v == "hardware") s.flow = platform::SerialFlow::Hardware;
        else if (v == "software") s.flow = platform::SerialFlow::Software;
        else return bridge_fail("bad_request", "flowControl: none | hardware | software");
    }
    return s;
}

BridgeResult<std::shared_ptr<SerialHandle>> handle_get(HwState& st, const std::string& id) {
    std::lock_guard lock(st.serial_mutex);
    auto it = st.serial.find(id);
    if (it == st.serial.end()) return bridge_fail("not_open", "Port açık değil; önce open()");
    return it->second;
}

void emit_data(lib::App& app, HwState& st, const std::string& id, const std::shared_ptr<SerialHandle>& h,
               std::span<const std::uint8_t> bytes) {
    h->delivery.sent();
    // Weak: a page that never answers does not keep a closed port open.
    hw_emit_bytes_then(app, st, id, "serial.data", bytes, [w = std::weak_ptr(h)] {
        if (auto handle = w.lock()) handle->delivery.taken();
    });
}

// After a read that brought bytes, what else the port holds already, up to a full buffer: a terminal
// hands over at most its line buffer (4 KiB) per read, and each event costs the pages a script run.
// A failure here is left for the next read to meet.
std::size_t read_ready(platform::SerialPort& port, std::span<std::uint8_t> buf, std::size_t got) {
    while (got < buf.size()) {
        const auto r = port.read(buf.subspan(got), std::chrono::milliseconds(0));
        if (r.status != platform::SerialIo::Status::Ok || r.bytes == 0) break;
        got += r.bytes;
    }
    return got;
}

void reader_loop(lib::App* app, std::weak_ptr<HwState> weak, std::string id, std::shared_ptr<SerialHandle> h,
                 std::shared_ptr<platform::SerialPort> port) {
    h->reader_id = std::this_thread::get_id();
    std::vector<std::uint8_t> buf(k_read_buffer);
    while (!h->stop.load() && h->delivery.wait()) {
        auto r = port->read(buf, k_serial_read_timeout);
        if (r.status == platform::SerialIo::Status::Ok) {
            if (r.bytes == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const std::size_t n = read_ready(*port, buf, r.bytes);
            if (auto st = weak.lock()) emit_data(*app, *st, id, h, std::span(buf.data(), n));
            continue;
        }
        if (r.status == platform::SerialIo::Status::Retry) continue;
        if (h->stop.load()) return;
        h->reader_lost = true;
        k_log.info("[hw] {}: seri port koptu: {}", id, r.error);
        // Its close, run from this thread, lets the thread go instead of joining it.
        if (auto st = weak.lock()) hw_close_notify(*app, *st, id, "disconnected");
        return;
    }
}

BridgeResult<nlohmann::ordered_json> serial_open(lib::App& app, HwState& st, const std::string& id,
                                                 const DeviceGrant& grant, const nlohmann::ordered_json& args) {
    std::lock_guard opening(st.serial_open_mutex);
    {
        std::lock_guard lock(st.serial_mutex);
        if (st.serial.contains(id)) return bridge_fail("already_open", "Port zaten açık");
    }
    auto settings = open_options(args);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto port = platform::SerialPort::open(grant.key, *settings);
    if (!port) {
        const auto& e = port.error();
        switch (e.kind) {
            case platform::SerialOpenFailure::Gone: return bridge_fail("device_gone", "Port yok: " + e.text);
            case platform::SerialOpenFailure::Denied:
                return bridge_fail("device_denied",
                                   "İşletim sistemi portu açmaya izin vermedi (Linux: dialout grubu): " + e.text);
            case platform::SerialOpenFailure::Busy:
                return bridge_fail("device_busy", "Port açılamadı (başka bir uygulama kullanıyor olabilir): " + e.text);
            default:
                // A node that takes no line settings (no terminal) is not one another program holds.
                return bridge_fail("device_error", "Port açılamadı: " + e.text);
        }
    }
    auto second = (*port)->duplicate();
    if (!second) return bridge_fail("device_error", second.error());
    auto h = std::make_shared<SerialHandle>();
    h->port = std::move(*port);
    // The reader starts before the handle is published: a failed start leaves no entry and no open mark.
    lib::App* a = &app;
    std::weak_ptr<HwState> weak = hw_state(app);
    auto thread = NamedThread::spawn("vl-serial-" + id, [a, weak, id, h, p = std::shared_ptr<platform::SerialPort>(std::move(*second))] {
        reader_loop(a, weak, id, h, p);
    });
    if (!thread) return bridge_fail("error", thread.error().text());
    h->reader = std::move(*thread);
    std::shared_ptr<SerialHandle> replaced;
    {
        std::lock_guard lock(st.serial_mutex);
        auto& slot = st.serial[id];
        replaced = std::move(slot);
        slot = h;
    }
    if (replaced) {  // opens are serialised, so this is a leftover; stop it all the same
        replaced->stop = true;
        replaced->delivery.close();
        if (replaced->reader.joinable()) replaced->reader.join();
    }
    hw_set_open(app, id, true);
    // A port lost before its entry was published: its reader's close found nothing to close.
    if (h->reader_lost.load()) {
        serial_close(st, id);
        hw_set_open(app, id, false);
        return bridge_fail("device_gone", "Port yok: " + grant.key);
    }
    k_log.info("[hw] {}: {} açıldı ({} baud)", id, grant.key, settings->baud);
    return nullptr;
}

BridgeResult<nlohmann::ordered_json> serial_write(HwState& st, const std::string& id, const nlohmann::ordered_json& args) {
    auto data = hw_data_arg(args, "data");
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->size() > k_write_max)
        return bridge_fail("too_large", "serial.write çağrı başına en çok 64 KB (SDK büyük veriyi parçalar)");
    auto h = handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    auto& handle = **h;
    std::size_t done = 0;
    auto stall = std::chrono::steady_clock::now();
    for (;;) {
        if (handle.stop.load()) {
            std::lock_guard lock(handle.port_mutex);
            handle.port->discard_output();
            return bridge_fail("not_open", "Port kapandı; yazma kesildi");
        }
        if (done == data->size()) {
            std::lock_guard lock(handle.port_mutex);
            handle.port->drain();
            return nlohmann::ordered_json{{"bytesWritten", data->size()}};
        }
        platform::SerialIo r;
        {
            std::lock_guard lock(handle.port_mutex);
            const auto n = std::min(k_piece, data->size() - done);
            r = handle.port->write(std::span(data->data() + done, n));
        }
        if (r.status == platform::SerialIo::Status::Failed) return bridge_fail("device_error", "Yazılamadı: " + r.error);
        if (r.bytes > 0) {
            done += r.bytes;
            stall = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - stall > k_write_stall)
            return bridge_fail("timeout", "Yazılamadı: cihaz veri almıyor (akış denetimi?)");
        // The port's output buffer is full: wait for room (briefly, so a close still interrupts).
        handle.port->wait_writable(std::chrono::milliseconds(5));
    }
}

BridgeResult<nlohmann::ordered_json> serial_set_signals(HwState& st, const std::string& id,
                                                        const nlohmann::ordered_json& args) {
    auto h = handle_get(st, id);
    if (!h) return std::unexpected(std::move(h.error()));
    std::lock_guard lock((*h)->port_mutex);
    auto& port = *(*h)->port;
    auto flag = [&](const char* name) -> std::optional<bool> {
        if (!args.is_object() || !args.contains(name) || !args[name].is_boolean()) return std::nullopt;
        return args[name].get<bool>();
    };
    if (auto v = flag("dataTerminalReady"))
        if (auto ok = port.set_dtr(*v); !ok) return bridge_fail("device_error", ok.error());
    if (auto v = flag("requestToSend"))
        if (auto ok = port.set_rts(*v); !ok) return bridge_fail("device_error", ok.error());
    if (auto v = flag("break"))
        if (auto ok = port.set_break(*v); !ok) return bridge_fail("device_error", ok.error());
    return nullptr;
}

nlohmann::ordered_json line(const std::optional<bool>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; }

}  // namespace

void serial_close(HwState& st, const std::string& id) {
    std::shared_ptr<SerialHandle> h;
    {
        std::lock_guard lock(st.serial_mutex);
        auto it = st.serial.find(id);
        if (it == st.serial.end()) return;
        h = std::move(it->second);
        st.serial.erase(it);
    }
    h->stop = true;
    h->delivery.close();
    if (std::unique_lock lock(h->port_mutex, std::try_to_lock); lock.owns_lock()) h->port->discard_output();
    // The reader reads the stop flag at least every 40 ms and is woken from its wait for the pages; a
    // lost port is closed from the reader itself.
    if (!h->reader.joinable()) return;
    if (h->reader_id.load() == std::this_thread::get_id()) h->reader.detach();
    else h->reader.join();
}

BridgeResult<nlohmann::ordered_json> serial_call(lib::App& app, const std::string& op, const std::string& id,
                                                 const DeviceGrant& grant, const nlohmann::ordered_json& args) {
    auto st = hw_state(app);
    if (op == "open") return serial_open(app, *st, id, grant, args);
    if (op == "close") {
        serial_close(*st, id);
        hw_set_open(app, id, false);
        return nullptr;
    }
    if (op == "write") return serial_write(*st, id, args);
    if (op == "setSignals") return serial_set_signals(*st, id, args);
    if (op == "getSignals") {
        auto h = handle_get(*st, id);
        if (!h) return std::unexpected(std::move(h.error()));
        std::lock_guard lock((*h)->port_mutex);
        const auto l = (*h)->port->lines();
        return nlohmann::ordered_json{{"clearToSend", line(l.cts)},
                                      {"dataSetReady", line(l.dsr)},
                                      {"ringIndicator", line(l.ri)},
                                      {"dataCarrierDetect", line(l.cd)}};
    }
    return bridge_fail("unknown_method", "bilinmeyen yöntem: serial." + op);
}

BridgeResult<std::vector<ChooserRow>> serial_list(HwState& st, const nlohmann::ordered_json& request) {
    if (!st.serial_ports) return bridge_fail("device_error", "Seri portlar listelenemedi: listeleyici yok");
    auto ports = st.serial_ports();
    if (!ports) return std::unexpected(std::move(ports.error()));
    std::stable_sort(ports->begin(), ports->end(), [](const auto& a, const auto& b) {
        const bool au = a.type == "usb", bu = b.type == "usb";
        if (au != bu) return au;
        return a.path < b.path;
    });
    // A call-out "/dev/cu.X" hides its dial-in twin "/dev/tty.X".
    std::erase_if(*ports, [&](const SerialPortEntry& p) {
        if (!p.path.starts_with("/dev/tty.")) return false;
        const std::string twin = "/dev/cu." + p.path.substr(9);
        return std::any_of(ports->begin(), ports->end(), [&](const auto& q) { return q.path == twin; });
    });
    const auto filters = hw_filters(request);
    auto matches = [&](const SerialPortEntry& p) {
        if (filters.empty()) return true;
        for (const auto& f : filters) {
            bool ok = true;
            for (const char* m : {"usbVendorId", "usbProductId"}) {
                if (!f.contains(m) || !non_negative_int(f[m])) continue;
                const auto& have = std::string_view(m) == "usbVendorId" ? p.vendor_id : p.product_id;
                if (!have || *have != f[m].get<std::uint64_t>()) ok = false;
            }
            if (ok) return true;
        }
        return false;
    };
    auto trim = [](const std::string& s) {
        const auto b = s.find_first_not_of(" \t\r\n");
        if (b == std::string::npos) return std::string();
        return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
    };
    std::vector<ChooserRow> rows;
    for (const auto& p : *ports) {
        if (!matches(p)) continue;
        const auto slash = p.path.find_last_of("/\\");
        const std::string short_name = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
        ChooserRow r;
        r.key = p.path;
        const auto product = trim(p.product);
        r.name = product.empty() ? short_name : product + " (" + short_name + ")";
        r.details = p.path;
        if (const auto m = trim(p.manufacturer); !m.empty()) r.details += " \xC2\xB7 " + m;
        if (p.vendor_id && p.product_id) r.details += fmt::format(" \xC2\xB7 {:04x}:{:04x}", *p.vendor_id, *p.product_id);
        if (p.vendor_id) r.info["usbVendorId"] = *p.vendor_id;
        if (p.product_id) r.info["usbProductId"] = *p.product_id;
        r.info["portType"] = p.type;
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace velorn::app::ext
