// USB devices in a umockdev testbed whose usbfs node is answered by the test (URBs submitted, reaped
// and discarded): the chooser's list, open, claiming, bulk, interrupt and control transfers, the
// argument limits and a device unplugged mid-use.

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "app/src/ext/hw/grants.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/hw_fixture.hpp"
#include "tests/ext/hw_dev/testbed.hpp"

namespace velorn::test_ext_hw_dev {
namespace usb_test {

using test_ext_hw::OJson;

// Device 0483:5740, configuration 1: interface 0 (vendor; bulk IN 1 and OUT 2 of 64 bytes,
// isochronous IN 3, interrupt IN 4 of 8 bytes; an alternate setting 1 with bulk IN 5), interface 1
// (audio; interrupt IN 6), interface 2 (vendor, held by a kernel driver).
constexpr const char* k_descriptors =
    "12010002FF000040830440570001010203010902570003010080320904000004FF000000070581024000000705020240000007"
    "058301400001070584030800010904000101FF00000007058502400000090401000101000000070586030800010904020000FF000000";
constexpr const char* k_plain_descriptors = "12010002000000401234010000010000000109021200010100803209040000000A000000";
constexpr const char* k_hub_descriptors = "12010002090001406B1D020006010302010109021900010100E0000904000001090000000705810304000C";

std::string usb_node(const std::string& sys, int dev, const std::string& attrs, const std::string& descriptors) {
    const std::string num = fmt::format("{:03d}", dev);
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/" + sys + "\nN: bus/usb/001/" + num +
           "\nE: DEVNAME=/dev/bus/usb/001/" + num + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=" +
           num + "\nE: MAJOR=189\nE: MINOR=" + std::to_string(dev) + "\nA: busnum=1\nA: devnum=" + std::to_string(dev) +
           "\nA: bConfigurationValue=1\nA: speed=480\n" + attrs + "H: descriptors=" + descriptors + "\n\n";
}
std::string usb_interface(const std::string& sys, int n, int cls) {
    return "P: /devices/pci0000:00/0000:00:14.0/usb1/" + sys + "/" + sys + ":1." + std::to_string(n) +
           "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n" + fmt::format("A: bInterfaceNumber={:02x}\nA: bInterfaceClass={:02x}\n\n", n, cls);
}

// The device behind /dev/bus/usb/001/002.
struct UsbSim {
    std::mutex m;
    std::deque<UMockdevIoctlData*> reapable;            // completed URBs, oldest first
    std::map<std::uint64_t, UMockdevIoctlData*> held;  // IN URBs without an answer, by client address
    std::map<std::uint8_t, std::vector<std::uint8_t>> answers;  // what an IN endpoint answers
    std::vector<std::vector<std::uint8_t>> out;                 // what OUT endpoints received
    std::vector<std::vector<std::uint8_t>> setups;              // control setup packets
    std::vector<std::size_t> in_sizes;                           // buffer sizes of bulk IN URBs
    int claims = 0;
    bool gone = false;

    void finish(UMockdevIoctlData* urb_d, int status) {
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_d->data);
        auto* buf = static_cast<std::uint8_t*>(urb->buffer);
        urb->status = status;
        urb->actual_length = 0;
        if (status == 0 && urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            setups.emplace_back(buf, buf + 8);
            const int want = buf[6] | (buf[7] << 8);
            if (buf[0] & 0x80)
                for (int i = 0; i < want; ++i) buf[8 + i] = static_cast<std::uint8_t>(0xC0 + i);
            urb->actual_length = want;
        } else if (status == 0 && (urb->endpoint & 0x80)) {
            auto& a = answers[urb->endpoint];
            const auto n = std::min<std::size_t>(a.size(), static_cast<std::size_t>(urb->buffer_length));
            std::copy(a.begin(), a.begin() + static_cast<long>(n), buf);
            urb->actual_length = static_cast<int>(n);
        } else if (status == 0) {
            out.emplace_back(buf, buf + urb->buffer_length);
            urb->actual_length = urb->buffer_length;
        }
        reapable.push_back(urb_d);
    }

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self_ptr) {
        auto* self = static_cast<UsbSim*>(self_ptr);
        const unsigned long req = umockdev_ioctl_client_get_request(c);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
        std::lock_guard lock(self->m);
        if (req == USBDEVFS_SUBMITURB) {
            if (self->gone) {
                umockdev_ioctl_client_complete(c, -1, ENODEV);
                return TRUE;
            }
            std::uint64_t client = 0;
            std::memcpy(&client, arg->data, sizeof(void*));
            UMockdevIoctlData* urb_d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_d->data);
            umockdev_ioctl_data_resolve(urb_d, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length), nullptr);
            g_object_ref(urb_d);
            if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT) self->finish(urb_d, -EPIPE);  // the interrupt endpoint stalls
            else if ((urb->endpoint & 0x80) && urb->type == USBDEVFS_URB_TYPE_BULK) {
                self->in_sizes.push_back(static_cast<std::size_t>(urb->buffer_length));
                if (self->answers[urb->endpoint].empty()) self->held[client] = urb_d;
                else self->finish(urb_d, 0);
            } else self->finish(urb_d, 0);
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        if (req == USBDEVFS_DISCARDURB) {
            std::uint64_t client = 0;
            std::memcpy(&client, arg->data, sizeof(void*));
            auto it = self->held.find(client);
            if (it == self->held.end()) {
                umockdev_ioctl_client_complete(c, -1, EINVAL);
                return TRUE;
            }
            self->finish(it->second, -ENOENT);
            self->held.erase(it);
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        if (req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) {
            if (self->reapable.empty()) {
                umockdev_ioctl_client_complete(c, -1, self->gone ? ENODEV : EAGAIN);
                return TRUE;
            }
            UMockdevIoctlData* urb_d = self->reapable.front();
            self->reapable.pop_front();
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
            umockdev_ioctl_data_set_ptr(slot, 0, urb_d);
            umockdev_ioctl_client_complete(c, 0, 0);
            g_object_unref(urb_d);
            return TRUE;
        }
        if (req == USBDEVFS_CLAIMINTERFACE) {
            UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            ++self->claims;
            if (*reinterpret_cast<unsigned*>(d->data) == 2) umockdev_ioctl_client_complete(c, -1, EBUSY);
            else umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        if (req == USBDEVFS_RELEASEINTERFACE) {
            umockdev_ioctl_client_complete(c, 0, 0);
            return TRUE;
        }
        umockdev_ioctl_client_complete(c, -1, ENOTTY);
        return TRUE;
    }
};

class UsbTest : public TestbedHwTest {
  protected:
    UsbSim sim;

    void SetUp() override {
        TestbedHwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string root =
            "P: /devices/pci0000:00/0000:00:14.0/usb1\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\n"
            "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=001\nA: busnum=1\nA: devnum=1\n"
            "A: idVendor=1d6b\nA: idProduct=0002\nA: bDeviceClass=09\nA: bConfigurationValue=1\nA: speed=480\n"
            "H: descriptors=" + std::string(k_hub_descriptors) + "\n\n";
        ASSERT_EQ(bed->add(root), "");
        ASSERT_EQ(bed->add(usb_node("1-1", 2, "A: idVendor=0483\nA: idProduct=5740\nA: bDeviceClass=ff\nA: bDeviceSubClass=00\n"
                                              "A: bDeviceProtocol=00\nA: manufacturer= Acme \nA: serial=S1\n",
                                    k_descriptors)),
                  "");
        for (auto [n, cls] : {std::pair{0, 0xff}, {1, 0x01}, {2, 0xff}}) ASSERT_EQ(bed->add(usb_interface("1-1", n, cls)), "");
        ASSERT_EQ(bed->add(usb_node("1-2", 3, "A: idVendor=1234\nA: idProduct=0001\nA: bDeviceClass=00\nH: manufacturer=41FF43\n",
                                    k_plain_descriptors)),
                  "");
        ASSERT_EQ(bed->add(usb_interface("1-2", 0, 0x0a)), "");
        ASSERT_EQ(bed->add(usb_node("1-3", 4, "A: idVendor=05e3\nA: idProduct=0608\nA: bDeviceClass=09\nA: product=Hub\n",
                                    k_hub_descriptors)),
                  "");
        handle_ioctls(G_CALLBACK(UsbSim::on_ioctl), &sim);
        ASSERT_EQ(bed->attach("/dev/bus/usb/001/002", ioctls), "");
    }
    OJson list(OJson filters = OJson::object()) {
        return json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "usb"}, {"filters", std::move(filters)}}));
    }
    // The Acme device, opened.
    std::string open_acme() {
        const auto h = choose("Acme", "usb");
        if (!h.is_object()) return {};
        const std::string id = h["id"];
        const auto o = hw_call("usb.open", {{"id", id}});
        EXPECT_TRUE(o.resolved) << o.json;
        return id;
    }
    OJson usb(const std::string& op, const std::string& id, OJson args = OJson::object()) {
        args["id"] = id;
        return json(hw_call("usb." + op, std::move(args)));
    }
};

TEST_F(UsbTest, ListLeavesOutHubsAndFilters) {
    const auto rows = list();
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "Acme 0483:5740");
    EXPECT_EQ(rows[0]["detail"], "0483:5740 · Acme");
    // A maker name that is not UTF-8 keeps its readable bytes.
    EXPECT_EQ(rows[1]["name"], "A\xEF\xBF\xBD" "C 1234:0001");
    const std::vector<std::pair<OJson, std::vector<std::string>>> cases = {
        {{{"filters", {{{"vendorId", 1155}}}}}, {"Acme 0483:5740"}},
        {{{"filters", {{{"vendorId", "0483"}}}}}, {"Acme 0483:5740", "A\xEF\xBF\xBD" "C 1234:0001"}},
        {{{"filters", {{{"classCode", 0x0a}}}}}, {"A\xEF\xBF\xBD" "C 1234:0001"}},
        {{{"filters", {{{"classCode", 0x01}}}}}, {"Acme 0483:5740"}},
        {{{"filters", {{{"serialNumber", "S1"}}}}}, {"Acme 0483:5740"}},
        {{{"filters", {{{"serialNumber", "S2"}}}}}, {}},
        {{{"filters", {{{"productId", 0x5740}}, {{"productId", 1}}}}}, {"Acme 0483:5740", "A\xEF\xBF\xBD" "C 1234:0001"}},
    };
    for (const auto& [f, names] : cases) {
        std::vector<std::string> got;
        for (const auto& r : list(f)) got.push_back(r["name"]);
        EXPECT_EQ(got, names) << f.dump();
    }
    const auto h = choose("Acme", "usb");
    OJson info = {{"vendorId", 0x0483}, {"productId", 0x5740}, {"deviceClass", 0xff}, {"deviceSubclass", 0},
                  {"deviceProtocol", 0}, {"manufacturerName", " Acme "}, {"productName", nullptr},
                  {"serialNumber", "S1"}, {"id", h["id"]}, {"name", "Acme 0483:5740"}};
    EXPECT_EQ(h, info);
}

TEST_F(UsbTest, OpenClaimAndTransfers) {
    const std::string id = open_acme();
    ASSERT_FALSE(id.empty());
    const auto opened = usb("open", id);
    EXPECT_EQ(opened["configurationValue"], 1);
    ASSERT_EQ(opened["interfaces"].size(), 3u) << opened.dump();
    EXPECT_EQ(opened["interfaces"][0]["endpoints"].size(), 4u);
    EXPECT_EQ(opened["interfaces"][0]["endpoints"][0],
              (OJson{{"endpointNumber", 1}, {"direction", "in"}, {"type", "bulk"}, {"packetSize", 64}}));
    EXPECT_EQ(opened["interfaces"][0]["endpoints"][2]["type"], "isochronous");
    EXPECT_EQ(opened["interfaces"][1]["protected"], true);
    EXPECT_EQ(opened["interfaces"][2]["protected"], false);

    EXPECT_EQ(usb("controlTransferIn", id, {{"requestType", "vendor"}, {"recipient", "device"}, {"request", 1},
                                            {"value", 0}, {"index", 0}, {"length", 1}})["message"],
              "Önce claimInterface");
    const std::vector<std::pair<OJson, std::string>> claims = {
        {OJson::object(), "interfaceNumber gerekli"},
        {{{"interfaceNumber", 256}}, "interfaceNumber gerekli"},
        {{{"interfaceNumber", 9}}, "9 numaralı arayüz yok"},
        {{{"interfaceNumber", 1}}, "Korunan USB sınıfı (0x01); HID için velorn.usb.hid kullan"},
    };
    for (const auto& [args, message] : claims) EXPECT_EQ(usb("claimInterface", id, args)["message"], message);
    const auto busy = usb("claimInterface", id, {{"interfaceNumber", 2}});
    EXPECT_EQ(busy["code"], "device_busy");
    EXPECT_TRUE(busy["message"].get<std::string>().starts_with("Arayüz alınamadı")) << busy.dump();
    EXPECT_EQ(usb("claimInterface", id, {{"interfaceNumber", 0}}), OJson());
    EXPECT_EQ(usb("claimInterface", id, {{"interfaceNumber", 0}}), OJson());
    {
        std::lock_guard lock(sim.m);
        EXPECT_EQ(sim.claims, 3);  // interface 2 twice, interface 0 once
        sim.answers[0x81] = std::vector<std::uint8_t>(200, 0x5A);
    }

    // 100 bytes from a 64-byte endpoint read into a 128-byte buffer.
    const auto in = usb("transferIn", id, {{"endpointNumber", 1}, {"length", 100}});
    ASSERT_TRUE(in.contains("data")) << in.dump();
    EXPECT_EQ(core::secret_store::b64_decode(in["data"].get<std::string>())->size(), 100u);
    const auto out = usb("transferOut", id, {{"endpointNumber", 2}, {"data", "AQID"}});
    EXPECT_EQ(out, (OJson{{"bytesWritten", 3}}));
    {
        std::lock_guard lock(sim.m);
        EXPECT_EQ(sim.in_sizes, std::vector<std::size_t>{128});
        ASSERT_EQ(sim.out.size(), 1u);
        EXPECT_EQ(sim.out[0], (std::vector<std::uint8_t>{1, 2, 3}));
        sim.answers[0x81].clear();
    }
    const std::vector<std::tuple<std::string, OJson, std::string, std::string>> refused = {
        {"transferIn", {{"endpointNumber", 1}, {"length", 0}}, "bad_request", "length: 1–1048576"},
        {"transferIn", {{"endpointNumber", 1}, {"length", 1048577}}, "bad_request", "length: 1–1048576"},
        {"transferIn", {{"endpointNumber", 0}, {"length", 1}}, "bad_request", "endpointNumber: 1–15"},
        {"transferIn", {{"endpointNumber", 16}, {"length", 1}}, "bad_request", "endpointNumber: 1–15"},
        {"transferOut", {{"endpointNumber", 1}, {"data", "AA=="}}, "bad_request",
         "Uç nokta 0x01 talep edilmiş bir arayüzde yok (önce claimInterface)"},
        {"transferIn", {{"endpointNumber", 5}, {"length", 1}}, "bad_request",
         "Uç nokta 0x85 talep edilmiş bir arayüzde yok (önce claimInterface)"},
        {"transferIn", {{"endpointNumber", 3}, {"length", 1}}, "unsupported", "Yalnız bulk / interrupt uç noktaları"},
        {"transferIn", {{"endpointNumber", 4}, {"length", 8}}, "stall", "Uç nokta durdu (stall)"},
        // Nothing comes: the shortest time-out runs out.
        {"transferIn", {{"endpointNumber", 1}, {"length", 8}, {"timeout", 0}}, "timeout", "Aktarım zaman aşımı"},
        {"controlTransferIn", {{"setup", {{"requestType", "standard"}}}, {"length", 1}}, "bad_request", "requestType: class | vendor"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "host"}}}}, "bad_request",
         "recipient: device | interface | endpoint | other"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "device"}, {"request", 256}}}}, "bad_request", "request gerekli"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "device"}, {"request", 1}, {"value", 65536}}}}, "bad_request", "value gerekli"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "device"}, {"request", 1}, {"value", 1}, {"index", -1}}}}, "bad_request", "index gerekli"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "interface"}, {"request", 1}, {"value", 1}, {"index", 0x0201}}}, {"length", 1}}, "not_claimed", "Hedef arayüz talep edilmemiş"},
        // An endpoint of the protected interface, its address with the direction turned, one of an
        // alternate setting, one no interface has: each would reach an interface nobody claimed.
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "endpoint"}, {"request", 1}, {"value", 1}, {"index", 0x86}}}, {"length", 1}}, "not_claimed", "Hedef uç nokta talep edilmiş bir arayüzde yok"},
        {"controlTransferOut", {{"setup", {{"requestType", "vendor"}, {"recipient", "endpoint"}, {"request", 1}, {"value", 1}, {"index", 0x06}}}}, "not_claimed", "Hedef uç nokta talep edilmiş bir arayüzde yok"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "endpoint"}, {"request", 1}, {"value", 1}, {"index", 0x85}}}, {"length", 1}}, "not_claimed", "Hedef uç nokta talep edilmiş bir arayüzde yok"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "endpoint"}, {"request", 1}, {"value", 1}, {"index", 0x8F}}}, {"length", 1}}, "not_claimed", "Hedef uç nokta talep edilmiş bir arayüzde yok"},
        {"controlTransferIn", {{"setup", {{"requestType", "class"}, {"recipient", "device"}, {"request", 1}, {"value", 1}, {"index", 1}}}, {"length", 4097}}, "bad_request", "length: 0–4096"},
        {"controlTransferOut", {{"setup", {{"requestType", "class"}, {"recipient", "device"}, {"request", 1}, {"value", 1}, {"index", 1}}}, {"data", std::vector<int>(4097, 1)}}, "too_large", "En çok 4096 bayt"},
        {"frob", OJson::object(), "unknown_method", "bilinmeyen yöntem: usb.frob"},
    };
    for (const auto& [op, args, code, message] : refused) {
        const auto e = usb(op, id, args);
        EXPECT_EQ(e["code"], code) << op << " " << args.dump().substr(0, 100);
        EXPECT_EQ(e["message"], message) << op;
    }
    // Setup fields at the top level; a vendor request to the device.
    const auto ctl = usb("controlTransferIn", id, {{"requestType", "vendor"}, {"recipient", "device"}, {"request", 5},
                                                   {"value", 0x1234}, {"index", 7}, {"length", 3}});
    EXPECT_EQ(ctl, (OJson{{"data", app::ext::hw_base64(std::vector<std::uint8_t>{0xC0, 0xC1, 0xC2})}}));
    const auto empty = usb("controlTransferIn", id, {{"requestType", "class"}, {"recipient", "interface"}, {"request", 1},
                                                     {"value", 0}, {"index", 0}, {"length", 0}});
    EXPECT_EQ(empty, (OJson{{"data", ""}}));
    const auto nodata = usb("controlTransferOut", id, {{"setup", {{"requestType", "class"}, {"recipient", "other"},
                                                                  {"request", 9}, {"value", 1}, {"index", 2}}}});
    EXPECT_EQ(nodata, (OJson{{"bytesWritten", 0}}));
    // Endpoints of the claimed interface, and the default one.
    for (const int index : {0x81, 0x02, 0x0, 0x80})
        EXPECT_EQ(usb("controlTransferOut", id, {{"setup", {{"requestType", "class"}, {"recipient", "endpoint"},
                                                            {"request", 1}, {"value", 0}, {"index", index}}}}),
                  (OJson{{"bytesWritten", 0}}))
            << index;
    {
        std::lock_guard lock(sim.m);
        ASSERT_EQ(sim.setups.size(), 7u);
        EXPECT_EQ(sim.setups[0], (std::vector<std::uint8_t>{0xC0, 5, 0x34, 0x12, 7, 0, 3, 0}));
        EXPECT_EQ(sim.setups[1][0], 0xA1);
        EXPECT_EQ(sim.setups[2][0], 0x23);
        EXPECT_EQ(sim.setups[3], (std::vector<std::uint8_t>{0x22, 1, 0, 0, 0x81, 0, 0, 0}));
    }
    EXPECT_EQ(usb("releaseInterface", id, OJson::object()), OJson());
    EXPECT_EQ(usb("releaseInterface", id, {{"interfaceNumber", 300}}), OJson());
    EXPECT_EQ(usb("releaseInterface", id, {{"interfaceNumber", 0}}), OJson());
    EXPECT_EQ(usb("transferOut", id, {{"endpointNumber", 2}, {"data", "AA=="}})["code"], "bad_request");
    EXPECT_EQ(usb("close", id), OJson());
    EXPECT_EQ(usb("close", id), OJson());
    EXPECT_EQ(usb("releaseInterface", id, OJson::object())["code"], "not_open");
    EXPECT_TRUE(hw_events("usb.closed").empty());
}

TEST_F(UsbTest, UnplugMidUse) {
    const std::string id = open_acme();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(usb("claimInterface", id, {{"interfaceNumber", 0}}), OJson());
    {
        std::lock_guard lock(sim.m);
        sim.gone = true;
    }
    const auto lost = usb("transferOut", id, {{"endpointNumber", 2}, {"data", "AA=="}});
    EXPECT_EQ(lost, (OJson{{"code", "device_gone"}, {"message", "Cihaz çıkarıldı"}})) << lost.dump();
    ASSERT_EQ(hw_events("usb.closed").size(), 1u);
    EXPECT_EQ(hw_events("usb.closed")[0]["payload"], (OJson{{"id", id}, {"reason", "disconnected"}}));
    EXPECT_EQ(usb("transferIn", id, {{"endpointNumber", 1}, {"length", 1}})["code"], "not_open");
    EXPECT_EQ(json(hw_call("usb.getDevices", OJson::object()))[0]["open"], false);
    umockdev_testbed_remove_device(bed->get(), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    EXPECT_EQ(usb("open", id)["message"], "Cihaz çıkarılmış; yeniden request() ile seç");
}

}  // namespace usb_test
}  // namespace velorn::test_ext_hw_dev
