#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/src/base/thread.hpp"
#include "platform/include/hw/ble_central.hpp"

namespace velorn::platform {
namespace {

constexpr const char* k_bluez = "org.bluez";
constexpr const char* k_props = "org.freedesktop.DBus.Properties";
constexpr const char* k_device = "org.bluez.Device1";
constexpr const char* k_adapter = "org.bluez.Adapter1";
constexpr const char* k_char = "org.bluez.GattCharacteristic1";

using Props = std::map<std::string, sdbus::Variant>;
using Objects = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;

BleFailure bluez_failure(const sdbus::Error& e) {
    const auto& name = e.getName();
    const bool timed_out = name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
                           name == "org.freedesktop.DBus.Error.TimedOut";
    std::string text = e.getMessage().empty() ? name : e.getMessage();
    return BleFailure{timed_out ? BleFailure::Kind::Timeout : BleFailure::Kind::Failed, std::move(text)};
}

template <class T>
std::optional<T> prop(const Props& p, const char* key) {
    auto it = p.find(key);
    if (it == p.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
    return it->second.get<T>();
}

std::uint8_t property_bits(const std::vector<std::string>& flags) {
    std::uint8_t bits = 0;
    for (const auto& f : flags) {
        if (f == "broadcast") bits |= 0x01;
        else if (f == "read") bits |= 0x02;
        else if (f == "write-without-response") bits |= 0x04;
        else if (f == "write") bits |= 0x08;
        else if (f == "notify") bits |= 0x10;
        else if (f == "indicate") bits |= 0x20;
        else if (f == "authenticated-signed-writes") bits |= 0x40;
        else if (f == "extended-properties") bits |= 0x80;
    }
    return bits;
}

// The signal connection belongs to one thread, "vl-ble-dbus": matches are added and dropped there
// (the library's connection is not to be used from two threads at once). Method calls use a
// connection of their own each.
class SignalLoop {
public:
    explicit SignalLoop(std::unique_ptr<sdbus::IConnection> conn) : m_conn(std::move(conn)) {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        auto t = NamedThread::spawn("vl-ble-dbus", [this] { loop(); });
        if (t) m_thread = std::move(*t);
    }
    ~SignalLoop() {
        m_stop = true;
        wake();
        if (m_thread.joinable()) m_thread.join();
        m_slots.clear();
        if (m_wake >= 0) ::close(m_wake);
    }
    bool running() const { return m_thread.joinable() && m_wake >= 0; }

    // Runs `fn` on the loop thread and waits for it.
    void run(std::function<void()> fn) {
        if (std::this_thread::get_id() == m_loop_id) {
            fn();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back([fn = std::move(fn), done] {
                fn();
                done->set_value();
            });
        }
        wake();
        f.wait();
    }
    // A match whose handler runs on the loop thread; the id drops it.
    std::uint64_t add(const std::string& rule, sdbus::message_handler handler) {
        std::uint64_t id = 0;
        std::string error;
        run([&] {
            try {
                id = ++m_next;
                m_slots[id] = m_conn->addMatch(rule, std::move(handler));
            } catch (const sdbus::Error& e) {
                id = 0;
                error = e.getMessage().empty() ? e.getName() : e.getMessage();
            }
        });
        if (!id) throw sdbus::Error("org.freedesktop.DBus.Error.Failed", error);
        return id;
    }
    void drop(std::uint64_t id) {
        run([&] { m_slots.erase(id); });
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        if (m_wake >= 0) [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
    }
    void loop() {
        m_loop_id = std::this_thread::get_id();
        while (!m_stop) {
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lock(m_mutex);
                tasks.swap(m_tasks);
            }
            for (auto& t : tasks) t();
            try {
                while (m_conn->processPendingRequest()) {
                }
                const auto pd = m_conn->getEventLoopPollData();
                pollfd fds[2] = {{pd.fd, pd.events, 0}, {m_wake, POLLIN, 0}};
                const int timeout = pd.getPollTimeout();
                ::poll(fds, 2, timeout < 0 || timeout > 200 ? 200 : timeout);
                if (fds[1].revents & POLLIN) {
                    std::uint64_t v = 0;
                    [[maybe_unused]] auto n = ::read(m_wake, &v, sizeof v);
                }
            } catch (const sdbus::Error&) {
                // The bus went away: nothing more arrives; tasks still run.
                ::poll(nullptr, 0, 50);
            }
        }
    }

    std::unique_ptr<sdbus::IConnection> m_conn;
    int m_wake = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;  // guards m_tasks
    std::deque<std::function<void()>> m_tasks;
    std::map<std::uint64_t, sdbus::Slot> m_slots;  // the loop thread's only
    std::uint64_t m_next = 0;
    std::thread::id m_loop_id;
    NamedThread m_thread;
};

class MatchWatch final : public BleWatch {
public:
    MatchWatch(std::shared_ptr<SignalLoop> loop, std::uint64_t id) : m_loop(std::move(loop)), m_id(id) {}
    ~MatchWatch() override { m_loop->drop(m_id); }

private:
    std::shared_ptr<SignalLoop> m_loop;
    std::uint64_t m_id;
};

class BluezAdapter final : public BleAdapter {
public:
    BluezAdapter(std::shared_ptr<SignalLoop> signals, std::string path) : m_signals(std::move(signals)), m_path(std::move(path)) {}

    BleResult<void> start_scan() override {
        try {
            auto a = proxy(m_path);
            sdbus::Variant powered;
            a->callMethod("Get").onInterface(k_props).withArguments(k_adapter, "Powered").storeResultsTo(powered);
            if (powered.containsValueOfType<bool>() && !powered.get<bool>())
                return std::unexpected(BleFailure{BleFailure::Kind::Failed, "org.bluez.Error.NotReady: Resource Not Ready"});
            a->callMethod("SetDiscoveryFilter").onInterface(k_adapter).withArguments(Props{{"Transport", sdbus::Variant(std::string("le"))}});
            a->callMethod("StartDiscovery").onInterface(k_adapter);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
        return {};
    }
    void stop_scan() override {
        try {
            proxy(m_path)->callMethod("StopDiscovery").onInterface(k_adapter);
        } catch (const sdbus::Error&) {
        }
    }
    BleResult<std::vector<BlePeripheral>> peripherals() override {
        auto objects = managed();
        if (!objects) return std::unexpected(objects.error());
        std::vector<BlePeripheral> out;
        for (const auto& [path, ifaces] : *objects) {
            auto d = ifaces.find(k_device);
            if (d == ifaces.end() || prop<sdbus::ObjectPath>(d->second, "Adapter").value_or(sdbus::ObjectPath()) != m_path) continue;
            BlePeripheral p;
            p.path = path;
            p.address = prop<std::string>(d->second, "Address").value_or("");
            p.name = prop<std::string>(d->second, "Name");
            // The stack makes an alias of the address when it has no name: that is no name.
            if (auto alias = prop<std::string>(d->second, "Alias")) {
                std::string dashed = p.address;
                std::replace(dashed.begin(), dashed.end(), ':', '-');
                if (*alias != dashed && *alias != p.address) p.alias = alias;
            }
            p.rssi = prop<std::int16_t>(d->second, "RSSI");
            p.uuids = prop<std::vector<std::string>>(d->second, "UUIDs").value_or(std::vector<std::string>{});
            out.push_back(std::move(p));
        }
        return out;
    }
    BleResult<std::string> peripheral(const std::string& address) override {
        auto list = peripherals();
        if (!list) return std::unexpected(list.error());
        for (const auto& p : *list)
            if (p.address == address) return p.path;
        return std::unexpected(BleFailure{BleFailure::Kind::Failed, "org.bluez.Error.DoesNotExist: " + address});
    }
    BleResult<bool> is_connected(const std::string& path) override {
        auto v = get(path, k_device, "Connected");
        if (!v) return std::unexpected(v.error());
        return v->containsValueOfType<bool>() && v->get<bool>();
    }
    BleResult<void> connect(const std::string& path, std::chrono::milliseconds timeout) override {
        try {
            proxy(path)->callMethod("Connect").onInterface(k_device).withTimeout(timeout);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
        return {};
    }
    BleResult<void> discover(const std::string& path, std::chrono::milliseconds timeout) override {
        // Services are known once ServicesResolved turns true; a peripheral that drops the link
        // while it is resolved fails the wait.
        struct Wait {
            std::mutex m;
            std::condition_variable cv;
            bool resolved = false, lost = false;
        };
        auto w = std::make_shared<Wait>();
        std::unique_ptr<MatchWatch> slot;
        try {
            slot = std::make_unique<MatchWatch>(m_signals, m_signals->add(match_rule(path, false), [w](sdbus::Message& msg) {
                std::string iface;
                Props changed;
                msg >> iface >> changed;
                if (iface != k_device) return;
                std::lock_guard lock(w->m);
                if (auto r = prop<bool>(changed, "ServicesResolved"); r && *r) w->resolved = true;
                if (auto c = prop<bool>(changed, "Connected"); c && !*c) w->lost = true;
                w->cv.notify_all();
            }));
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
        auto now = get(path, k_device, "ServicesResolved");
        if (!now) return std::unexpected(now.error());
        std::unique_lock lock(w->m);
        if (now->containsValueOfType<bool>() && now->get<bool>()) w->resolved = true;
        if (!w->cv.wait_for(lock, timeout, [&] { return w->resolved || w->lost; }))
            return std::unexpected(BleFailure{BleFailure::Kind::Timeout, "services not resolved"});
        if (!w->resolved) return std::unexpected(BleFailure{BleFailure::Kind::Failed, "org.bluez.Error.NotConnected: disconnected during service discovery"});
        return {};
    }
    BleResult<BleGatt> gatt(const std::string& path) override {
        auto objects = managed();
        if (!objects) return std::unexpected(objects.error());
        BleGatt out;
        std::map<std::string, std::string> service_uuid;
        for (const auto& [p, ifaces] : *objects) {
            auto s = ifaces.find("org.bluez.GattService1");
            if (s == ifaces.end() || prop<sdbus::ObjectPath>(s->second, "Device").value_or(sdbus::ObjectPath()) != path) continue;
            BleGattService svc{p, prop<std::string>(s->second, "UUID").value_or(""), prop<bool>(s->second, "Primary").value_or(true)};
            service_uuid[p] = svc.uuid;
            out.services.push_back(std::move(svc));
        }
        for (const auto& [p, ifaces] : *objects) {
            auto c = ifaces.find(k_char);
            if (c == ifaces.end()) continue;
            auto svc = service_uuid.find(prop<sdbus::ObjectPath>(c->second, "Service").value_or(sdbus::ObjectPath()));
            if (svc == service_uuid.end()) continue;
            out.characteristics.push_back(
                {p, prop<std::string>(c->second, "UUID").value_or(""), svc->second,
                 property_bits(prop<std::vector<std::string>>(c->second, "Flags").value_or(std::vector<std::string>{}))});
        }
        return out;
    }
    BleResult<std::vector<std::uint8_t>> read(const std::string& characteristic, std::chrono::milliseconds timeout) override {
        try {
            std::vector<std::uint8_t> value;
            proxy(characteristic)->callMethod("ReadValue").onInterface(k_char).withArguments(Props{}).withTimeout(timeout).storeResultsTo(value);
            return value;
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
    }
    BleResult<void> write(const std::string& characteristic, const std::vector<std::uint8_t>& value, bool with_response,
                          std::chrono::milliseconds timeout) override {
        try {
            Props options{{"type", sdbus::Variant(std::string(with_response ? "request" : "command"))}};
            proxy(characteristic)->callMethod("WriteValue").onInterface(k_char).withArguments(value, options).withTimeout(timeout);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
        return {};
    }
    BleResult<void> subscribe(const std::string& characteristic, bool on, std::chrono::milliseconds timeout) override {
        try {
            proxy(characteristic)->callMethod(on ? "StartNotify" : "StopNotify").onInterface(k_char).withTimeout(timeout);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
        return {};
    }
    void disconnect(const std::string& path, std::chrono::milliseconds timeout) override {
        try {
            proxy(path)->callMethod("Disconnect").onInterface(k_device).withTimeout(timeout);
        } catch (const sdbus::Error&) {
        }
    }
    BleResult<std::unique_ptr<BleWatch>> watch_values(const std::string& path, ValueFn fn) override {
        try {
            const auto id = m_signals->add(match_rule(path, true), [fn = std::move(fn)](sdbus::Message& msg) {
                std::string iface;
                Props changed;
                msg >> iface >> changed;
                if (iface != k_char) return;
                if (auto v = prop<std::vector<std::uint8_t>>(changed, "Value")) fn(msg.getPath(), *v);
            });
            return std::make_unique<MatchWatch>(m_signals, id);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
    }
    BleResult<std::unique_ptr<BleWatch>> watch_disconnects(std::function<void(const std::string&)> fn) override {
        try {
            const auto id = m_signals->add(match_rule(m_path, true), [fn = std::move(fn)](sdbus::Message& msg) {
                std::string iface;
                Props changed;
                msg >> iface >> changed;
                if (iface != k_device) return;
                if (auto c = prop<bool>(changed, "Connected"); !c || *c) return;
                // The object's name carries the address: ".../dev_AA_BB_CC_DD_EE_FF".
                std::string path = msg.getPath();
                const auto at = path.rfind("/dev_");
                if (at == std::string::npos) return;
                std::string address = path.substr(at + 5);
                std::replace(address.begin(), address.end(), '_', ':');
                fn(address);
            });
            return std::make_unique<MatchWatch>(m_signals, id);
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
    }

private:
    // A proxy on a connection of its own, without a processing loop: calls only.
    struct Call {
        std::unique_ptr<sdbus::IConnection> conn;
        std::unique_ptr<sdbus::IProxy> proxy;  // destroyed before its connection
        sdbus::IProxy* operator->() { return proxy.get(); }
    };
    static Call proxy(const std::string& path) {
        Call c{sdbus::createSystemBusConnection(), nullptr};
        c.proxy = sdbus::createProxy(*c.conn, k_bluez, path);
        return c;
    }
    static std::string match_rule(const std::string& path, bool below) {
        return std::string("type='signal',sender='") + k_bluez + "',interface='" + k_props +
               "',member='PropertiesChanged'," + (below ? "path_namespace='" : "path='") + path + "'";
    }
    BleResult<Objects> managed() {
        try {
            Objects objects;
            proxy("/")->callMethod("GetManagedObjects").onInterface("org.freedesktop.DBus.ObjectManager").storeResultsTo(objects);
            return objects;
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
    }
    BleResult<sdbus::Variant> get(const std::string& path, const char* iface, const char* name) {
        try {
            sdbus::Variant v;
            proxy(path)->callMethod("Get").onInterface(k_props).withArguments(iface, name).storeResultsTo(v);
            return v;
        } catch (const sdbus::Error& e) {
            return std::unexpected(bluez_failure(e));
        }
    }

    std::shared_ptr<SignalLoop> m_signals;
    std::string m_path;
};

}  // namespace

BleResult<std::shared_ptr<BleAdapter>> BleAdapter::first(std::chrono::milliseconds timeout) {
    try {
        auto conn = sdbus::createSystemBusConnection();
        Objects objects;
        sdbus::createProxy(*conn, k_bluez, "/")
            ->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .withTimeout(timeout)
            .storeResultsTo(objects);
        for (const auto& [path, ifaces] : objects)
            if (ifaces.contains(k_adapter)) {
                auto signals = std::make_shared<SignalLoop>(std::move(conn));
                if (!signals->running()) return std::unexpected(BleFailure{BleFailure::Kind::Failed, "no signal thread"});
                return std::make_shared<BluezAdapter>(std::move(signals), path);
            }
        return std::unexpected(BleFailure{BleFailure::Kind::NoAdapter, "no adapter"});
    } catch (const sdbus::Error& e) {
        return std::unexpected(bluez_failure(e));
    }
}

}  // namespace velorn::platform
