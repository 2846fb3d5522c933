// The serial chooser over tty devices in a umockdev testbed, listed through libudev: USB adapters
// with their ids and strings first, platform ports without hardware and consoles left out.

#include <gtest/gtest.h>

#include "app/src/ext/hw/hw_state.hpp"
#include "tests/support/hw_fixture.hpp"
#include "tests/ext/hw_dev/testbed.hpp"

namespace velorn::test_ext_hw_dev {
namespace serial_list_test {

using test_ext_hw::OJson;
using SerialListTest = test_ext_hw::HwTest;

constexpr const char* k_ttys =
    // an FTDI adapter: tty, usb-serial port, USB interface, USB device
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0\nN: ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\n"
    "E: SUBSYSTEM=tty\nE: MAJOR=188\nE: MINOR=0\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0\nE: SUBSYSTEM=usb-serial\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=0403\n"
    "A: idProduct=6001\nA: manufacturer=FTDI\nA: product=FT232R\n\n"
    // a CDC ACM board: tty right below its USB interface, no strings
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/tty/ttyACM0\nN: ttyACM0\nE: DEVNAME=/dev/ttyACM0\n"
    "E: SUBSYSTEM=tty\nE: MAJOR=166\nE: MINOR=0\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\n\n"
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-3\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=2341\n"
    "A: idProduct=0043\n\n"
    // a platform port without hardware, and one with a UART behind it
    "P: /devices/platform/serial8250/tty/ttyS0\nN: ttyS0\nE: DEVNAME=/dev/ttyS0\nE: SUBSYSTEM=tty\nA: type=0\n\n"
    "P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\n\n"
    "P: /devices/pnp0/00:04/tty/ttyS1\nN: ttyS1\nE: DEVNAME=/dev/ttyS1\nE: SUBSYSTEM=tty\nA: type=4\n\n"
    "P: /devices/pnp0/00:04\nE: SUBSYSTEM=pnp\n\n"
    // a virtual console
    "P: /devices/virtual/tty/tty1\nN: tty1\nE: DEVNAME=/dev/tty1\nE: SUBSYSTEM=tty\n\n";

TEST_F(SerialListTest, PortsFromUdev) {
    Testbed bed;
    if (!bed.ready()) GTEST_SKIP() << bed.missing();
    ASSERT_EQ(bed.add(k_ttys), "");
    hw->serial_ports = app::ext::HwState().serial_ports;  // the system's listing, not the fixture's ports
    const auto rows = json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "serial"}, {"filters", nullptr}}));
    ASSERT_EQ(rows.size(), 3u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], "ttyACM0");
    EXPECT_EQ(rows[0]["detail"], "/dev/ttyACM0 · 2341:0043");
    EXPECT_EQ(rows[1]["name"], "FT232R (ttyUSB0)");
    EXPECT_EQ(rows[1]["detail"], "/dev/ttyUSB0 · FTDI · 0403:6001");
    EXPECT_EQ(rows[2]["name"], "ttyS1");
    const auto h = call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", page}, {"pick", rows[1]["pick"]}});
    ASSERT_TRUE(h.resolved) << h.json;
    EXPECT_EQ(json(h)["usbVendorId"], 0x0403);
    EXPECT_EQ(json(h)["portType"], "usb");
    const auto filtered =
        json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "serial"}, {"filters", {{"filters", {{{"usbVendorId", 0x2341}}}}}}}));
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0]["name"], "ttyACM0");
}

}  // namespace serial_list_test
}  // namespace velorn::test_ext_hw_dev
