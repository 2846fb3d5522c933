// Bluetooth LE through BlueZ's stand-in on a private bus (tests/ext/hw_dev/bluez_rig.py): the
// chooser's scan and its rows, the adapter missing or off, connections, the GATT operations on the
// services the request named, notifications, device loss, overlapping connects and stop.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "tests/support/hw_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/python_modules.hpp"

namespace velorn::test_ext_hw_dev {
namespace ble_test {

using test_ext_hw::OJson;

constexpr const char* k_hr = "0000180d-0000-1000-8000-00805f9b34fb";
constexpr const char* k_battery = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* k_hid = "00001812-0000-1000-8000-00805f9b34fb";
std::string uuid16(const char* four) { return std::string("0000") + four + "-0000-1000-8000-00805f9b34fb"; }

class BleTest : public test_ext_hw::HwTest {
  protected:
    std::unique_ptr<test::ChildProcess> rig;
    bool adapter_added = false;

    void SetUp() override {
        HwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!velorn::test::python_has({"dbusmock"}))
            GTEST_SKIP() << "python3-dbusmock is not installed";
        auto r = test::ChildProcess::spawn({"/usr/bin/python3", std::string(VELORN_SOURCE_DIR) + "/tests/ext/hw_dev/bluez_rig.py"});
        ASSERT_TRUE(r);
        rig = std::move(*r);
        auto line = rig->read_line(std::chrono::seconds(30));
        ASSERT_TRUE(line && line->starts_with("bus ")) << (line ? *line : std::string("no line"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", line->substr(4).c_str(), 1);
    }
    void TearDown() override {
        if (harness) call("ext_hw_stop", OJson{{"extId", "acme.hw"}});
        HwTest::TearDown();
        if (rig) rig->stop();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    OJson send(OJson cmd) {
        EXPECT_TRUE(rig->write_line(cmd.dump()));
        auto line = rig->read_line(std::chrono::seconds(30));
        EXPECT_TRUE(line && line->starts_with("ok ")) << cmd.dump() << ": " << (line ? *line : std::string("no line"));
        if (!line || !line->starts_with("ok ")) return nullptr;
        return OJson::parse(line->substr(3));
    }
    void device(const std::string& address, OJson name, OJson rssi, std::vector<std::string> uuids, bool resolve = true) {
        send({{"op", "device"}, {"address", address}, {"name", name}, {"rssi", rssi}, {"uuids", uuids}, {"resolve", resolve}});
    }
    OJson list(OJson request) {
        return json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "bluetooth"}, {"filters", std::move(request)}}));
    }
    std::vector<std::string> names(OJson request) {
        std::vector<std::string> out;
        for (const auto& r : list(std::move(request))) out.push_back(r["name"]);
        return out;
    }
    OJson dev_prop(const std::string& address, const char* name) {
        std::string path = "/org/bluez/hci0/dev_" + address;
        std::replace(path.begin(), path.end(), ':', '_');
        return send({{"op", "get"}, {"path", path}, {"iface", "org.bluez.Device1"}, {"name", name}});
    }
    OJson char_prop(const std::string& address, int service, int chr, const char* name) {
        std::string path = "/org/bluez/hci0/dev_" + address;
        std::replace(path.begin(), path.end(), ':', '_');
        path += fmt::format("/service{:04x}/char{:04x}", service, chr);
        return send({{"op", "get"}, {"path", path}, {"iface", "org.bluez.GattCharacteristic1"}, {"name", name}});
    }
    OJson ble(const std::string& op, const std::string& id, OJson args = OJson::object()) {
        args["id"] = id;
        return json(hw_call("bluetooth." + op, std::move(args)));
    }
    // A heart-rate sensor with a battery service and a HID service, granted for the heart-rate
    // service (and, asked for but blocked, HID).
    std::string heart_rate_grant(const std::string& address = "C0:FF:EE:00:00:01", const std::string& name = "Pulse") {
        if (!adapter_added) send({{"op", "adapter"}});
        adapter_added = true;
        device(address, name, -60, {k_hr, k_battery, k_hid});
        send({{"op", "gatt"},
              {"address", address},
              {"services",
               {{{"uuid", k_hr},
                 {"chars",
                  {{{"uuid", uuid16("2a37")}, {"flags", {"read", "notify"}}, {"value", "0102"}},
                   {{"uuid", uuid16("2a25")}, {"flags", {"read"}}, {"value", "5345"}},
                   {{"uuid", uuid16("2a02")}, {"flags", {"read", "write", "write-without-response"}}, {"value", "00"}}}}},
                {{"uuid", k_battery}, {"chars", {{{"uuid", uuid16("2a19")}, {"flags", {"read"}}, {"value", "64"}}}}},
                {{"uuid", k_hid}, {"chars", {{{"uuid", uuid16("2a4d")}, {"flags", {"read", "notify"}}}}}}}}});
        const auto h = choose(name, "bluetooth", {{"filters", {{{"services", {"180d"}}}}}, {"optionalServices", {"1812"}}});
        return h.is_object() ? h["id"].get<std::string>() : std::string();
    }
};

TEST_F(BleTest, ScanRowsFiltersAndSorting) {
    // A request naming no service is refused before the adapter is looked for.
    EXPECT_EQ(list({{"filters", OJson::array()}, {"optionalServices", OJson::array()}})["message"],
              "bluetooth.request: filters[].services ya da optionalServices ile en az bir servis gerekli");
    EXPECT_EQ(list({{"optionalServices", {"180d"}}})["message"], "Bluetooth kullanılamıyor: Bluetooth bağdaştırıcısı yok");
    send({{"op", "adapter"}, {"powered", false}});
    EXPECT_TRUE(list({{"optionalServices", {"180d"}}})["message"].get<std::string>().starts_with(
        "Tarama başlatılamadı (Bluetooth kapalı olabilir): "));
    send({{"op", "power"}, {"on", true}});
    device("AA:00:00:00:00:01", "Heart", -50, {k_hr});
    device("AA:00:00:00:00:02", "Heart2", -40, {k_hr, k_battery});
    device("AA:00:00:00:00:03", nullptr, -30, {k_hr});
    device("AA:00:00:00:00:04", "   ", nullptr, {k_battery});
    device("AA:00:00:00:00:05", "Other", -20, {});

    const auto all = list({{"optionalServices", {"180d"}}});
    ASSERT_EQ(all.size(), 5u) << all.dump();
    const std::vector<std::string> order = {"Other", "Heart2", "Heart", "? AA:00:00:00:00:04", "? AA:00:00:00:00:03"};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(all[i]["name"], order[i]);
    EXPECT_EQ(all[0]["detail"], "AA:00:00:00:00:05 · -20 dBm");
    EXPECT_EQ(all[3]["detail"], "AA:00:00:00:00:04");
    EXPECT_EQ(send({{"op", "get"}, {"path", "/org/bluez/hci0"}, {"iface", "org.bluez.Adapter1"}, {"name", "Discovering"}}), true);

    const std::vector<std::pair<OJson, std::vector<std::string>>> cases = {
        {{{"filters", {{{"services", {"180f"}}}}}, {"optionalServices", {"180d", "0x180F"}}}, {"Heart2", "? AA:00:00:00:00:04"}},
        {{{"filters", {{{"namePrefix", ""}}}}, {"optionalServices", {6157}}}, {"Other", "Heart2", "Heart", "? AA:00:00:00:00:04"}},
        {{{"filters", {{{"name", 7}, {"services", {"180d"}}}}}}, {"Heart2", "Heart", "? AA:00:00:00:00:03"}},
        {{{"filters", {{{"name", "x"}, {"services", {"180d"}}}}}}, {}},
        {{{"filters", {{{"namePrefix", "Heart"}, {"services", {" 0x180D "}}}, {{"name", "Other"}}}}, {"optionalServices", {"180d"}}},
         {"Other", "Heart2", "Heart"}},
    };
    for (const auto& [request, want] : cases) EXPECT_EQ(names(request), want) << request.dump();
    // Every row of a request carries its allowed services in its key, so a choice grants exactly those.
    const auto h = choose("Heart2", "bluetooth", {{"filters", {{{"services", {"180f"}}}}}, {"optionalServices", {"180d", "0x180F"}}});
    ASSERT_TRUE(h.is_object());
    const auto grant = app::ext::hw_grant_get(harness->app(), h["id"]);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->key, std::string("AA:00:00:00:00:02|") + k_hr + "," + k_battery);
    EXPECT_EQ(h, (OJson{{"id", h["id"]}, {"name", "Heart2"}}));

    ASSERT_TRUE(call("ext_hw_scan_stop", OJson::object()).resolved);
    EXPECT_EQ(send({{"op", "get"}, {"path", "/org/bluez/hci0"}, {"iface", "org.bluez.Adapter1"}, {"name", "Discovering"}}), false);
    ASSERT_TRUE(call("ext_hw_scan_stop", OJson::object()).resolved);
    list({{"optionalServices", {"180d"}}});
    EXPECT_EQ(send({{"op", "get"}, {"path", "/org/bluez/hci0"}, {"iface", "org.bluez.Adapter1"}, {"name", "Discovering"}}), true);
}

// A window ends only its own extension's part of the scan: another extension's picture-in-picture
// window, naming that extension or not, or naming this one, leaves the chooser's scan running.
TEST_F(BleTest, OnlyTheScanningExtensionsWindowsStopItsScan) {
    send({{"op", "adapter"}});
    device("AA:00:00:00:00:01", "Heart", -50, {k_hr});
    const OJson discovering = {{"op", "get"}, {"path", "/org/bluez/hci0"}, {"iface", "org.bluez.Adapter1"}, {"name", "Discovering"}};
    ASSERT_EQ(list({{"optionalServices", {"180d"}}}).size(), 1u);
    ASSERT_EQ(send(discovering), true);
    const struct {
        const char* window;
        OJson args;
    } refused[] = {
        {"pip-acme_other", OJson::object()},
        {"pip-acme_other", {{"extId", "acme.other"}}},
        {"pip-acme_other", {{"extId", "acme.hw"}}},  // not its window's extension
        {"main", {{"extId", "acme.other"}}},
    };
    for (const auto& r : refused) {
        const auto answer = call("ext_hw_scan_stop", r.args, r.window);
        EXPECT_TRUE(answer.resolved) << answer.json;
        EXPECT_EQ(answer.json, "null");
        EXPECT_EQ(send(discovering), true) << r.window << " " << r.args.dump();
    }
    // Its own picture-in-picture window stops it, and from the main window the chooser naming it does.
    ASSERT_TRUE(call("ext_hw_scan_stop", OJson::object(), "pip-acme_hw").resolved);
    EXPECT_EQ(send(discovering), false);
    ASSERT_EQ(list({{"optionalServices", {"180d"}}}).size(), 1u);
    ASSERT_EQ(send(discovering), true);
    ASSERT_TRUE(call("ext_hw_scan_stop", {{"extId", "acme.hw"}}).resolved);
    EXPECT_EQ(send(discovering), false);
}

TEST_F(BleTest, GattOnTheGrantedServicesOnly) {
    const std::string id = heart_rate_grant();
    ASSERT_FALSE(id.empty());
    const std::string addr = "C0:FF:EE:00:00:01";
    EXPECT_EQ(ble("getServices", id)["code"], "not_open");
    // Argument checks come before the connection check.
    EXPECT_EQ(ble("write", id)["message"], "service gerekli (UUID)");
    EXPECT_EQ(ble("read", id, {{"service", "180d"}})["message"], "characteristic gerekli (UUID)");
    EXPECT_EQ(ble("read", id, {{"service", "180d"}, {"characteristic", "2a37"}})["message"], "Bağlı değil; önce connect()");

    const auto connected = ble("connect", id);
    ASSERT_TRUE(connected.contains("services")) << connected.dump();
    const OJson props_rw = {{"read", true}, {"write", true}, {"writeWithoutResponse", true}, {"notify", false}, {"indicate", false}};
    const OJson props_rn = {{"read", true}, {"write", false}, {"writeWithoutResponse", false}, {"notify", true}, {"indicate", false}};
    const OJson services = OJson::array({{{"uuid", k_hr},
                                          {"primary", true},
                                          {"characteristics", {{{"uuid", uuid16("2a02")}, {"properties", props_rw}},
                                                               {{"uuid", uuid16("2a37")}, {"properties", props_rn}}}}}});
    EXPECT_EQ(connected["services"], services);
    EXPECT_EQ(ble("getServices", id), services);
    EXPECT_EQ(json(hw_call("bluetooth.getDevices", OJson::object()))[0]["open"], true);
    const auto changed = harness->shell().emitted_named("ext:hw-changed").size();
    EXPECT_EQ(ble("connect", id)["services"], services);
    EXPECT_EQ(harness->shell().emitted_named("ext:hw-changed").size(), changed);
    EXPECT_EQ(dev_prop(addr, "ConnectCount"), "1");

    const std::vector<std::tuple<std::string, OJson, std::string, std::string>> refused = {
        {"read", {{"service", "180f"}, {"characteristic", "2a19"}}, "service_not_allowed",
         "Bu servis request() süzgecinde (services / optionalServices) yok ya da engelli"},
        {"read", {{"service", "1812"}, {"characteristic", "2a4d"}}, "service_not_allowed",
         "Bu servis request() süzgecinde (services / optionalServices) yok ya da engelli"},
        {"read", {{"service", "180d"}, {"characteristic", "2a25"}}, "service_not_allowed", "Bu özellik engelli"},
        {"write", {{"service", "180d"}, {"characteristic", "2a02"}, {"data", "AA=="}}, "service_not_allowed", "Bu özellik engelli"},
        {"read", {{"service", "180d"}, {"characteristic", "2a19"}}, "not_found", "Özellik yok"},
        {"write", {{"service", "180d"}, {"characteristic", "2a37"}, {"data", std::string(684, 'A')}}, "too_large",
         "GATT değeri en çok 512 bayt"},
        {"write", {{"service", "180d"}, {"characteristic", "2a37"}, {"data", std::vector<int>(2'000'000, 1)}}, "too_large", "En çok 1 MB"},
        {"readValue", OJson::object(), "unknown_method", "bilinmeyen yöntem: bluetooth.readValue"},
    };
    for (const auto& [op, args, code, message] : refused) {
        const auto e = ble(op, id, args);
        EXPECT_EQ(e["code"], code) << op << " " << args.dump().substr(0, 80);
        EXPECT_EQ(e["message"], message) << op;
    }
    EXPECT_EQ(ble("read", id, {{"service", 0x180d}, {"characteristic", "00002A37-0000-1000-8000-00805F9B34FB"}}),
              (OJson{{"data", "AQI="}}));
    EXPECT_EQ(ble("read", id, {{"service", "180d"}, {"characteristic", "2a02"}}), (OJson{{"data", "AA=="}}));

    // 512 bytes go with response; only the JSON value true selects a write without one.
    const std::string max = app::ext::hw_base64(std::vector<std::uint8_t>(512, 0xEE));
    for (const auto& [without, type] : std::vector<std::pair<OJson, std::string>>{{OJson(), "request"}, {"true", "request"}, {true, "command"}}) {
        OJson args = {{"service", "180d"}, {"characteristic", "2a37"}, {"data", max}};
        if (!without.is_null()) args["withoutResponse"] = without;
        EXPECT_EQ(ble("write", id, args), OJson());
        EXPECT_EQ(char_prop(addr, 1, 1, "WriteType"), type);
    }
    EXPECT_EQ(char_prop(addr, 1, 1, "Value"), std::string(1024, 'e'));

    EXPECT_EQ(ble("startNotifications", id, {{"service", "180d"}, {"characteristic", "2a37"}}), OJson());
    EXPECT_EQ(char_prop(addr, 1, 1, "Notifying"), true);
    // A flood: every value arrives once, in order; the blocked characteristic's never.
    send({{"op", "notify"}, {"address", addr}, {"service", 1}, {"char", 2}, {"value", "ffff"}});
    send({{"op", "notify"}, {"address", addr}, {"service", 1}, {"char", 1}, {"count", 300}});
    ASSERT_TRUE(wait_events([&] { return hw_events("bluetooth.notification").size() >= 300; }));
    const auto notes = hw_events("bluetooth.notification");
    ASSERT_EQ(notes.size(), 300u);
    EXPECT_EQ(notes[0]["payload"], (OJson{{"id", id}, {"service", k_hr}, {"characteristic", uuid16("2a37")}, {"data", "AAAAAA=="}}));
    EXPECT_EQ(notes[299]["payload"]["data"], app::ext::hw_base64(std::vector<std::uint8_t>{0, 0, 1, 43}));
    EXPECT_EQ(ble("stopNotifications", id, {{"service", "180d"}, {"characteristic", "2a37"}}), OJson());

    // Disconnecting by the page: no close event, the grant stays, a new connect has one pump.
    EXPECT_EQ(ble("disconnect", id), OJson());
    EXPECT_TRUE(hw_events("bluetooth.disconnected").empty());
    EXPECT_EQ(json(hw_call("bluetooth.getDevices", OJson::object()))[0]["open"], false);
    EXPECT_EQ(ble("read", id, {{"service", "180d"}, {"characteristic", "2a37"}})["code"], "not_open");
    EXPECT_TRUE(wait_events([&] { return dev_prop(addr, "Connected") == false; }));
    EXPECT_EQ(ble("close", id), OJson());
    ASSERT_TRUE(ble("connect", id).contains("services"));
    send({{"op", "notify"}, {"address", addr}, {"service", 1}, {"char", 1}, {"value", "07"}});
    ASSERT_TRUE(wait_events([&] { return hw_events("bluetooth.notification").size() > 300; }));
    send({{"op", "notify"}, {"address", addr}, {"service", 1}, {"char", 1}, {"value", "08"}});
    ASSERT_TRUE(wait_events([&] { return hw_events("bluetooth.notification").size() > 301; }));
    const auto after = hw_events("bluetooth.notification");
    ASSERT_EQ(after.size(), 302u);
    EXPECT_EQ(after[300]["payload"]["data"], "Bw==");
    EXPECT_EQ(after[301]["payload"]["data"], "CA==");
}

// A device that notifies faster than the page runs its events: one value at a time goes to the page,
// at most 256 wait, and the oldest waiting ones give way to newer ones.
TEST_F(BleTest, AFloodWaitsForThePageAndKeepsTheNewestValues) {
    const std::string fast = heart_rate_grant();
    const std::string other = heart_rate_grant("C0:FF:EE:00:00:03", "Beat");
    ASSERT_FALSE(fast.empty());
    ASSERT_FALSE(other.empty());
    for (const auto& [id, addr] : {std::pair{fast, "C0:FF:EE:00:00:01"}, std::pair{other, "C0:FF:EE:00:00:03"}}) {
        ASSERT_TRUE(ble("connect", id).contains("services"));
        EXPECT_EQ(ble("startNotifications", id, {{"service", "180d"}, {"characteristic", "2a37"}}), OJson());
    }
    auto values_of = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : hw_events("bluetooth.notification"))
            if (e["payload"]["id"] == id) out.push_back(e["payload"]["data"]);
        return out;
    };
    auto value = [](std::uint32_t k) {
        return app::ext::hw_base64(std::vector<std::uint8_t>{static_cast<std::uint8_t>(k >> 24),
                                                             static_cast<std::uint8_t>(k >> 16),
                                                             static_cast<std::uint8_t>(k >> 8),
                                                             static_cast<std::uint8_t>(k)});
    };
    // The threads the values were sent from: never the one that acknowledged the last (the pages').
    struct Senders {
        std::mutex mutex;
        std::vector<std::thread::id> ids;
    };
    auto senders = std::make_shared<Senders>();
    harness->app().listen("ext:hw", [senders](const std::string&) {
        std::lock_guard lock(senders->mutex);
        senders->ids.push_back(std::this_thread::get_id());
    });
    harness->shell().hold_event_acks(true);
    constexpr std::uint32_t k_sent = 400, k_waiting = 256;
    send({{"op", "notify"}, {"address", "C0:FF:EE:00:00:01"}, {"service", 1}, {"char", 1}, {"count", k_sent}});
    // The other device's value comes after the flood on the same bus: once it is out, the flood is in.
    send({{"op", "notify"}, {"address", "C0:FF:EE:00:00:03"}, {"service", 1}, {"char", 1}, {"value", "0b"}});
    ASSERT_TRUE(wait_events([&] { return !values_of(other).empty(); }));
    ASSERT_EQ(values_of(fast).size(), 1u) << "values sent while the page had not run the last one";
    for (std::size_t seen = 1; seen < 1 + k_waiting; ++seen) {
        harness->shell().release_held_event_acks();
        ASSERT_TRUE(wait_events([&] {
            return (values_of(fast).size() > seen && harness->shell().held_event_acks() == 2) ||
                   values_of(fast).size() > seen + 1;
        })) << "no value after " << seen;
        ASSERT_EQ(values_of(fast).size(), seen + 1) << "values sent while the page had not run the last one";
    }
    std::vector<std::string> expected{value(0)};
    for (std::uint32_t k = k_sent - k_waiting; k < k_sent; ++k) expected.push_back(value(k));
    EXPECT_EQ(values_of(fast), expected);
    {
        std::lock_guard lock(senders->mutex);
        EXPECT_EQ(std::count(senders->ids.begin(), senders->ids.end(), std::this_thread::get_id()), 0);
    }
    harness->shell().hold_event_acks(false);
}

TEST_F(BleTest, DeviceLossOverlappingConnectsAndStop) {
    const std::string id = heart_rate_grant();
    ASSERT_FALSE(id.empty());
    const std::string addr = "C0:FF:EE:00:00:01";
    // Two connects at once reach the device once and leave one connection.
    auto first = std::async(std::launch::async, [&] { return ble("connect", id); });
    auto second = std::async(std::launch::async, [&] { return ble("connect", id); });
    EXPECT_TRUE(first.get().contains("services"));
    EXPECT_TRUE(second.get().contains("services"));
    EXPECT_EQ(dev_prop(addr, "ConnectCount"), "1");
    EXPECT_EQ(json(call("ext_hw_active", OJson::object())).size(), 1u);

    send({{"op", "drop"}, {"address", addr}});
    ASSERT_TRUE(wait_events([&] { return !hw_events("bluetooth.disconnected").empty(); }));
    EXPECT_EQ(hw_events("bluetooth.disconnected")[0]["payload"], (OJson{{"id", id}, {"reason", "disconnected"}}));
    EXPECT_EQ(json(hw_call("bluetooth.getDevices", OJson::object()))[0]["open"], false);
    EXPECT_EQ(json(call("ext_hw_active", OJson::object())), OJson::array());

    // The device is still known: connecting again reaches it.
    ASSERT_TRUE(ble("connect", id).contains("services"));
    EXPECT_EQ(dev_prop(addr, "ConnectCount"), "2");
    ASSERT_TRUE(call("ext_hw_stop", OJson{{"extId", "acme.hw"}}).resolved);
    const auto closed = hw_events("bluetooth.disconnected");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1]["payload"], (OJson{{"id", id}, {"reason", "stopped"}}));
    EXPECT_TRUE(wait_events([&] { return dev_prop(addr, "Connected") == false; }));
    // Only the stop asked the device to disconnect: a link already lost is not disconnected again,
    // which could otherwise end the reconnect's new link.
    EXPECT_EQ(dev_prop(addr, "DisconnectCount"), "1");
}

TEST_F(BleTest, DisconnectDuringDiscovery) {
    send({{"op", "adapter"}});
    device("C0:FF:EE:00:00:02", "Slow", -70, {k_hr}, false);
    const auto h = choose("Slow", "bluetooth", {{"optionalServices", {"180d"}}});
    ASSERT_TRUE(h.is_object());
    const std::string id = h["id"];
    auto pending = std::async(std::launch::async, [&] { return ble("connect", id); });
    ASSERT_TRUE(wait_events([&] { return dev_prop("C0:FF:EE:00:00:02", "Connected") == true; }));
    send({{"op", "drop"}, {"address", "C0:FF:EE:00:00:02"}});
    const auto answer = pending.get();
    EXPECT_EQ(answer["code"], "device_error") << answer.dump();
    EXPECT_EQ(json(hw_call("bluetooth.getDevices", OJson::object()))[0]["open"], false);
    EXPECT_EQ(ble("getServices", id)["code"], "not_open");
}

TEST(BleUuid, Forms) {
    using app::ext::ble_parse_uuid;
    const std::vector<std::pair<OJson, std::optional<std::string>>> cases = {
        {6157, k_hr},
        {"180d", k_hr},
        {" 0x180D ", k_hr},
        {"0x0x180d", k_hr},
        {"+180d", k_hr},
        {"0000180D00001000800000805F9B34FB", k_hr},
        {"{0000180d-0000-1000-8000-00805f9b34fb}", k_hr},
        {"urn:uuid:0000180d-0000-1000-8000-00805f9b34fb", k_hr},
        {4294967295u, "ffffffff-0000-1000-8000-00805f9b34fb"},
        {"0X180D", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"12345", std::nullopt},
        {"g00d", std::nullopt},
        {-1, std::nullopt},
        {4294967296ull, std::nullopt},
        {1.5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [v, want] : cases) {
        const auto got = ble_parse_uuid(v);
        EXPECT_EQ(got ? std::optional(app::ext::ble_uuid_text(*got)) : std::nullopt, want) << v.dump();
    }
    // Only the first 64 items of a list are looked at.
    OJson seventy = OJson::array();
    for (int i = 0; i < 70; ++i) seventy.push_back(i == 64 ? OJson("180d") : OJson("zz"));
    EXPECT_TRUE(app::ext::ble_uuid_list(&seventy).empty());
    const auto [device_id, allowed] = app::ext::ble_split_key(std::string("AA:BB|") + k_hr + ",junk,{" + k_battery + "}");
    EXPECT_EQ(device_id, "AA:BB");
    ASSERT_EQ(allowed.size(), 2u);
    EXPECT_TRUE(app::ext::ble_split_key("AA:BB").second.empty());
}

}  // namespace ble_test
}  // namespace velorn::test_ext_hw_dev
