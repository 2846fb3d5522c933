// HID devices in a umockdev testbed: the chooser's list (protected collections hidden, filters, row
// texts), open, reports both ways, feature reports, close by the page, unplugging, stop.

#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <dirent.h>
#include <fstream>
#include <future>
#include <mutex>

#include "app/src/ext/hw/grants.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/hw_fixture.hpp"
#include "tests/ext/hw_dev/testbed.hpp"

namespace velorn::test_ext_hw_dev {
namespace hid_test {

using test_ext_hw::OJson;
using test_ext_hw::read_far;

// Report descriptors (hex): a vendor collection; a vendor collection then a keyboard; a security key.
constexpr const char* k_vendor = "0600FF0901A101150026FF007508954009018102C0";
constexpr const char* k_vendor_and_keyboard =
    "0600FF0901A101150026FF007508954009018102C005010906A101050719E029E7150025017501950881029501750881"
    "01C0";
constexpr const char* k_fido = "06D0F10901A101150026FF007508954009208102C0";
constexpr const char* k_vendor2 = "0600FF0902A101150026FF007508954009018102C0";

std::string hid_device(int n, const std::string& ids, const std::string& descriptor, const std::string& usb_attrs) {
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(n);
    const std::string intf = usb + "/1-" + std::to_string(n) + ":1.2";
    const std::string hid = intf + "/0003:" + ids + ".000" + std::to_string(n);
    return "P: " + hid + "/hidraw/hidraw" + std::to_string(n) + "\nN: hidraw" + std::to_string(n) +
           "\nE: DEVNAME=/dev/hidraw" + std::to_string(n) + "\nE: SUBSYSTEM=hidraw\nE: MAJOR=240\nE: MINOR=" +
           std::to_string(n) + "\nL: device=../../../0003:" + ids + ".000" + std::to_string(n) + "\n\nP: " + hid +
           "\nE: SUBSYSTEM=hid\nE: HID_ID=0003:0000" + ids.substr(0, 4) + ":0000" + ids.substr(5) +
           "\nE: HID_NAME=x\nE: HID_UNIQ=\nH: report_descriptor=" + descriptor + "\n\nP: " + intf +
           "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=02\n\nP: " + usb +
           "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=" + ids.substr(0, 4) + "\nA: idProduct=" +
           ids.substr(5) + "\nA: bcdDevice=0100\n" + usb_attrs + "\n";
}

// Answers the hidraw ioctls hidapi makes: the descriptor size, and feature reports (a get answers
// the report id and 0xA0, 0xA1, ... up to the asked size).
struct HidraHandler {
    std::mutex m;
    std::vector<std::vector<std::uint8_t>> features_set;
    std::vector<std::size_t> feature_asks;

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self_ptr) {
        auto* self = static_cast<HidraHandler*>(self_ptr);
        const unsigned long req = umockdev_ioctl_client_get_request(c);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        if (req == HIDIOCGRDESCSIZE) {
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            *reinterpret_cast<int*>(p->data) = 21;
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        if (_IOC_TYPE(req) == 'H' && (_IOC_NR(req) == 0x06 || _IOC_NR(req) == 0x07)) {
            const std::size_t len = _IOC_SIZE(req);
            UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, len, nullptr);
            std::lock_guard lock(self->m);
            if (_IOC_NR(req) == 0x06) {
                self->features_set.emplace_back(p->data, p->data + len);
                umockdev_ioctl_client_complete(c, static_cast<long>(len), 0);
            } else {
                self->feature_asks.push_back(len);
                for (std::size_t i = 1; i < len; ++i) p->data[i] = static_cast<std::uint8_t>(0xA0 + i - 1);
                umockdev_ioctl_client_complete(c, static_cast<long>(len), 0);
            }
            return TRUE;
        }
        umockdev_ioctl_client_complete(c, -1, ENOTTY);
        return TRUE;
    }
};

std::string bytes_b64(std::initializer_list<std::uint8_t> b) {
    std::vector<std::uint8_t> v(b);
    return app::ext::hw_base64(v);
}

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return -1;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(in, name);
        if (name.starts_with(prefix)) ++n;
    }
    ::closedir(d);
    return n;
}

class HidTest : public TestbedHwTest {
  protected:
    HidraHandler handler;

    void SetUp() override {
        TestbedHwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(bed->add(hid_device(0, "1234:5678", k_vendor, "A: manufacturer= Acme \nA: product= Gadget Pro \n")), "");
        ASSERT_EQ(bed->add(hid_device(1, "1234:0001", k_vendor_and_keyboard, "A: product=Keys And More\n")), "");
        ASSERT_EQ(bed->add(hid_device(2, "1050:0407", k_fido, "A: product=Security Key\n")), "");
        ASSERT_EQ(bed->add(hid_device(3, "0483:5750", k_vendor2, "A: product=   \n")), "");
        handle_ioctls(G_CALLBACK(HidraHandler::on_ioctl), &handler);
        for (int n = 0; n < 4; ++n) ASSERT_EQ(bed->attach("/dev/hidraw" + std::to_string(n), ioctls), "");
    }
    OJson list(OJson filters = OJson::object()) {
        return json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "hid"}, {"filters", std::move(filters)}}));
    }
};

TEST_F(HidTest, ListHidesProtectedCollectionsAndFilters) {
    const auto rows = list();
    ASSERT_TRUE(rows.is_array()) << rows.dump();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "Gadget Pro");
    EXPECT_EQ(rows[0]["detail"], "1234:5678 · Acme · usage ff00:0001");
    // A product string of blanks counts as none.
    EXPECT_EQ(rows[1]["name"], "HID 0483:5750");
    EXPECT_EQ(rows[1]["detail"], "0483:5750 · usage ff00:0002");

    const std::vector<std::pair<OJson, std::vector<std::string>>> filters = {
        {{{"filters", {{{"vendorId", 0x0483}}}}}, {"HID 0483:5750"}},
        {{{"filters", {{{"usagePage", 0xFF00}, {"usage", 1}}}}}, {"Gadget Pro"}},
        // A member of another type is ignored: the filter matches everything.
        {{{"filters", {{{"vendorId", "0483"}}}}}, {"Gadget Pro", "HID 0483:5750"}},
        {{{"filters", {{{"productId", 0x5678}}, {{"productId", 0x5750}}}}}, {"Gadget Pro", "HID 0483:5750"}},
        // The keyboard's vendor collection alone would match, but the device is hidden.
        {{{"filters", {{{"vendorId", 0x1234}, {"productId", 1}}}}}, {}},
    };
    for (const auto& [f, names] : filters) {
        std::vector<std::string> got;
        for (const auto& r : list(f)) got.push_back(r["name"]);
        EXPECT_EQ(got, names) << f.dump();
    }
    const auto h = choose("Gadget", "hid");
    ASSERT_TRUE(h.is_object());
    EXPECT_EQ(h["vendorId"], 0x1234);
    EXPECT_EQ(h["usagePage"], 0xFF00);
    EXPECT_EQ(h["productName"], " Gadget Pro ");
    EXPECT_EQ(h["interfaceNumber"], 2);
    EXPECT_TRUE(h["id"].get<std::string>().starts_with("hid_"));
}

TEST_F(HidTest, ReportsBothWaysAndFeatureReports) {
    const auto h = choose("Gadget", "hid");
    ASSERT_TRUE(h.is_object());
    const std::string id = h["id"];
    EXPECT_EQ(json(hw_call("usb.hid.sendReport", {{"id", id}, {"data", "AQ=="}}))["code"], "not_open");
    for (int i = 0; i < 2; ++i) {
        const auto o = hw_call("usb.hid.open", {{"id", id}});
        ASSERT_TRUE(o.resolved) << o.json;
    }
    EXPECT_EQ(threads_named("vl-hid-"), 1);
    const int far = bed->far_end("/dev/hidraw0");
    ASSERT_GE(far, 0);

    const auto sent = hw_call("usb.hid.sendReport", {{"id", id}, {"reportId", 5}, {"data", OJson::array({1, 2})}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    EXPECT_EQ(json(sent)["bytesWritten"], 3);
    EXPECT_EQ(read_far(far, 3), std::string("\x05\x01\x02", 3));
    const auto big = hw_call("usb.hid.sendReport", {{"id", id}, {"data", std::vector<int>(4096, 7)}});
    ASSERT_TRUE(big.resolved) << big.json;
    EXPECT_EQ(read_far(far, 4097).size(), 4097u);
    const std::vector<std::pair<OJson, std::string>> refused = {
        {{{"data", std::vector<int>(4097, 7)}}, "too_large"},
        {{{"reportId", 256}, {"data", "AA=="}}, "bad_request"},
        {{{"reportId", 1}}, "bad_request"},
    };
    for (auto [args, code] : refused) {
        args["id"] = id;
        EXPECT_EQ(json(hw_call("usb.hid.sendReport", args))["code"], code) << args.dump().substr(0, 80);
    }

    // An input report from the device.
    ASSERT_EQ(::write(far, "\x09\x08\x07", 3), 3);
    ASSERT_TRUE(wait_events([&] { return !hw_events("usb.hid.report").empty(); }));
    EXPECT_EQ(hw_events("usb.hid.report")[0]["payload"], (OJson{{"id", id}, {"data", bytes_b64({9, 8, 7})}}));

    const auto set = hw_call("usb.hid.sendFeatureReport", {{"id", id}, {"reportId", 2}, {"data", "qrs="}});
    ASSERT_TRUE(set.resolved) << set.json;
    EXPECT_EQ(json(set), OJson());
    {
        std::lock_guard lock(handler.m);
        ASSERT_EQ(handler.features_set.size(), 1u);
        EXPECT_EQ(handler.features_set[0], (std::vector<std::uint8_t>{2, 0xAA, 0xBB}));
    }
    const auto got = hw_call("usb.hid.receiveFeatureReport", {{"id", id}, {"reportId", 3}, {"length", 4}});
    ASSERT_TRUE(got.resolved) << got.json;
    EXPECT_EQ(json(got)["data"], bytes_b64({3, 0xA0, 0xA1, 0xA2, 0xA3}));
    // Buffer sizes: length 0 asks 2 bytes, 10000 asks 4097, none asks 65; report id 256 asks report 0.
    for (const OJson& args : {OJson{{"length", 0}}, OJson{{"length", 10000}}, OJson::object(),
                              OJson{{"reportId", 256}}}) {
        OJson a = args;
        a["id"] = id;
        const auto r = hw_call("usb.hid.receiveFeatureReport", a);
        ASSERT_TRUE(r.resolved) << r.json;
        if (args.contains("reportId")) {
            const auto bytes = core::secret_store::b64_decode(json(r)["data"].get<std::string>());
            ASSERT_TRUE(bytes && !bytes->empty());
            EXPECT_EQ((*bytes)[0], 0);
        }
    }
    {
        std::lock_guard lock(handler.m);
        EXPECT_EQ(handler.feature_asks, (std::vector<std::size_t>{5, 2, 4097, 65, 65}));
    }
    EXPECT_EQ(json(hw_call("usb.hid.frob", {{"id", id}}))["message"], "bilinmeyen yöntem: usb.hid.frob");

    // Closing by the page sends no close event and keeps the grant.
    ASSERT_TRUE(hw_call("usb.hid.close", {{"id", id}}).resolved);
    ASSERT_TRUE(hw_call("usb.hid.close", {{"id", id}}).resolved);
    EXPECT_EQ(threads_named("vl-hid-"), 0);
    EXPECT_TRUE(hw_events("usb.hid.closed").empty());
    EXPECT_EQ(json(hw_call("usb.hid.getDevices", OJson::object()))[0]["open"], false);
}

// A device that reports faster than the page runs its events: no report is sent while the page has
// not run the last one; the next reads on once it has. A close ends a reader that waits for the page.
TEST_F(HidTest, AFloodWaitsForThePageToRunEachReport) {
    const auto h = choose("Gadget", "hid");
    ASSERT_TRUE(h.is_object());
    const std::string id = h["id"];
    ASSERT_TRUE(hw_call("usb.hid.open", {{"id", id}}).resolved);
    const int far = bed->far_end("/dev/hidraw0");
    ASSERT_GE(far, 0);
    harness->shell().hold_event_acks(true);
    // Each round is written while the page has not yet run the event before it.
    auto write_round = [&](int round) {
        const std::string report(64, static_cast<char>('a' + round));
        for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(far, report.data(), report.size()), 64);
    };
    constexpr int k_rounds = 8;
    std::string sent;
    for (int round = 0; round < k_rounds; ++round) sent += std::string(4 * 64, static_cast<char>('a' + round));
    write_round(0);
    std::string got;
    for (std::size_t seen = 0; got.size() < sent.size(); ++seen) {
        ASSERT_TRUE(wait_events([&] { return hw_events("usb.hid.report").size() > seen; }))
            << "no usb.hid.report after " << got.size() << " bytes";
        if (seen + 1 < k_rounds) write_round(static_cast<int>(seen + 1));
        // The event goes to two windows; the page has not "run" it while both acknowledgements wait.
        ASSERT_TRUE(wait_events([&] {
            return harness->shell().held_event_acks() == 2 || hw_events("usb.hid.report").size() > seen + 1;
        }));
        const auto events = hw_events("usb.hid.report");
        ASSERT_EQ(events.size(), seen + 1) << "reports sent while the page had not run the last one";
        auto bytes = core::secret_store::b64_decode(events.back()["payload"]["data"].get<std::string>());
        got.append(bytes->begin(), bytes->end());
        harness->shell().release_held_event_acks();
    }
    EXPECT_EQ(got, sent);

    const auto before = hw_events("usb.hid.report").size();
    ASSERT_EQ(::write(far, "\x01\x02", 2), 2);
    ASSERT_TRUE(wait_events([&] { return hw_events("usb.hid.report").size() > before; }));
    ASSERT_EQ(::write(far, "\x03\x04", 2), 2);
    auto closing = std::async(std::launch::async, [&] { return hw_call("usb.hid.close", {{"id", id}}); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "close waited for the page";
    EXPECT_TRUE(closing.get().resolved);
    EXPECT_EQ(threads_named("vl-hid-"), 0);
    harness->shell().hold_event_acks(false);
}

TEST_F(HidTest, UnplugWhileReadingThenStop) {
    const auto gadget = choose("Gadget", "hid");
    ASSERT_TRUE(gadget.is_object());
    const std::string id = gadget["id"];
    ASSERT_TRUE(hw_call("usb.hid.open", {{"id", id}}).resolved);
    bed->unplug("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-0/1-0:1.2/0003:1234:5678.0000/hidraw/hidraw0",
                "/dev/hidraw0");
    ASSERT_TRUE(wait_events([&] { return !hw_events("usb.hid.closed").empty(); }));
    EXPECT_EQ(hw_events("usb.hid.closed")[0]["payload"], (OJson{{"id", id}, {"reason", "disconnected"}}));
    EXPECT_EQ(json(hw_call("usb.hid.getDevices", OJson::object()))[0]["open"], false);
    EXPECT_TRUE(wait_events([] { return threads_named("vl-hid-") == 0; }));
    EXPECT_EQ(json(hw_call("usb.hid.sendReport", {{"id", id}, {"data", "AA=="}}))["code"], "not_open");

    // The other device, open, is stopped by the user: one close event with "stopped".
    const auto other = choose("0483", "hid");
    ASSERT_TRUE(other.is_object());
    ASSERT_TRUE(hw_call("usb.hid.open", {{"id", other["id"]}}).resolved);
    ASSERT_TRUE(call("ext_hw_stop", OJson{{"extId", "acme.hw"}}).resolved);
    const auto closed = hw_events("usb.hid.closed");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1]["payload"], (OJson{{"id", other["id"]}, {"reason", "stopped"}}));
    EXPECT_EQ(threads_named("vl-hid-"), 0);
}

}  // namespace hid_test
}  // namespace velorn::test_ext_hw_dev
