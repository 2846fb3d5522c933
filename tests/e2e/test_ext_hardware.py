"""An extension page drives devices through the application, each picked in the shell page's chooser
with a click: a serial port that is one end of a pty pair (socat), listed through the automation-only
port list, opened, written and read from the other end, and unplugged by ending socat; a HID device and
a USB device of a umockdev testbed this process owns (the application runs with its preload library),
whose nodes this process answers: reports both ways, transfers both ways, and unplugging."""

import ctypes
import os
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from velorn_e2e import Instance
from velorn_e2e.ext_page import ExtPage, ext_signing_env, install_extension
from velorn_e2e.testing import E2ECase

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

EXT_ID = "acme.e2e-hardware"
TOKEN = "tok-e2e-hardware"
USER = 53

MANIFEST = {
    "id": EXT_ID, "version": "1.0.0", "name": "Hardware", "apiVersion": 1,
    "description": {"tr": "Donanım"}, "storeCategory": "productivity", "icon": "icon.svg",
    "entry": {"ui": "index.html"}, "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}],
    "permissions": [{"reason": {"tr": "Gerekli"}, "serial": True}, {"reason": {"tr": "Gerekli"}, "usb": True}],
}

# Calls go to the bridge under a tag; what the port sends and its close are reported as they come.
APP_JS = """
const report = (name, value) => window.parent.postMessage({ type: "e2e-hw", name, value }, "*");
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
let received = "";
window.addEventListener("message", async (e) => {
  if (!e.data || e.data.type !== "e2e-request") return;
  const { tag, method, args } = e.data;
  try {
    let value;
    if (method === "watch serial") {
      velorn.serial.onData(args.id, (bytes) => { received += new TextDecoder().decode(bytes); report("data", received); });
      velorn.serial.onClose(args.id, (reason) => report("closed", reason));
      value = true;
    } else if (method === "watch hid") {
      velorn.usb.hid.onReport(args.id, (bytes) => report("report", hex(bytes)));
      velorn.usb.hid.onClose(args.id, (reason) => report("closed", reason));
      value = true;
    } else if (method === "watch usb") {
      velorn.usb.onClose(args.id, (reason) => report("closed", reason));
      value = true;
    } else if (method === "write") {
      value = await velorn.serial.write(args.id, new TextEncoder().encode(args.text));
    } else {
      value = await velorn.call(method, args);
    }
    report(tag, { ok: value === undefined ? null : value });
  } catch (err) {
    report(tag, { code: err.code, message: err.message });
  }
});
report("ready", true);
"""

INDEX = '<!doctype html><html><body><p>serial</p><script src="app.js"></script></body></html>'


class SerialPty:
    """A pty pair made by socat: `device` is the end the application opens, `peer` the test's."""

    def __init__(self, folder):
        self.device = Path(folder) / "ttyVL0"
        self.peer = Path(folder) / "ttyVL0-peer"
        self.proc = subprocess.Popen(
            ["socat", "-d", "-d", f"pty,raw,echo=0,link={self.device}", f"pty,raw,echo=0,link={self.peer}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # socat says so on its error output once both ends and their links exist.
        while True:
            line = self.proc.stderr.readline()
            if not line:
                raise RuntimeError("socat ended before its ptys were ready")
            if "starting data transfer loop" in line:
                break
        self.fd = os.open(self.peer, os.O_RDWR | os.O_NOCTTY)

    def read_until(self, wanted, timeout=20):
        got = b""
        deadline = time.monotonic() + timeout
        while not got.endswith(wanted):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            readable, _, _ = select.select([self.fd], [], [], left)
            if readable:
                got += os.read(self.fd, 4096)
        return got

    def unplug(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)

    def close(self):
        self.unplug()
        try:
            os.close(self.fd)
        except OSError:
            pass
        self.proc.stderr.close()


class HardwarePage(E2ECase):
    """One instance with the extension's page open in the main window; `env` is the instance's."""
    env = {}

    @classmethod
    def start_instances(cls):
        cls.app = Instance(cls.__name__.lower(), service=cls.service, display=cls.display,
                           env=dict(cls.env, **ext_signing_env(cls.service)))
        cls.instances.append(cls.app)
        cls.app.start()

    def open_page(self):
        install_extension(self.app, self.service, MANIFEST, {"index.html": INDEX, "app.js": APP_JS}, token=TOKEN,
                          user=USER, grants={"serial": True, "usb": True}, release_permissions=["serial", "usb"])
        self.page = ExtPage(self.app, "e2e-hw")
        self.assertIs(self.page.open(EXT_ID), True)

    def request(self, method, args, tag):
        self.page.request(method, args, tag)

    def reported(self, name, until=None):
        return self.page.reported(name, until)

    def call(self, method, args, tag):
        return self.page.call(method, args, tag)

    def pick(self, method, text):
        """Asks for a device with `method` and clicks the chooser's row that shows `text`; the handle."""
        self.request(method, {"filters": []}, "picked")
        row = WebDriverWait(self.app.driver, 30).until(EC.element_to_be_clickable(
            (By.XPATH, f"//dialog[contains(@class, 'vl-chooser')]//button[@data-pick][contains(., '{text}')]")))
        row.click()
        picked = self.reported("picked")
        handle = picked.get("ok", {}).get("id")
        self.assertIsInstance(handle, str, picked)
        return handle


@unittest.skipIf(shutil.which("socat") is None, "socat is not installed (scripts/deps/hw.list)")
class ExtSerial(HardwarePage):
    @classmethod
    def start_instances(cls):
        cls.ports = tempfile.mkdtemp(prefix="velorn-e2e-serial-")
        cls.env = {"VELORN_AUTOMATION_SERIAL_PORTS": str(Path(cls.ports) / "ttyVL0")}
        super().start_instances()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.ports, ignore_errors=True)

    def test_open_write_read_and_unplug_a_real_port(self):
        pty = SerialPty(self.ports)
        self.addCleanup(pty.close)
        self.open_page()
        port = self.pick("serial.request", "ttyVL0")
        self.assertEqual(self.call("serial.open", {"id": port, "options": {"baudRate": 115200}}, "open"), {"ok": None})
        self.assertEqual(self.call("watch serial", {"id": port}, "watch"), {"ok": True})
        # The page's bytes reach the other end whole, and the other end's reach the page.
        self.assertEqual(self.call("write", {"id": port, "text": "merhaba\n"}, "write"), {"ok": {"bytesWritten": 8}})
        self.assertEqual(pty.read_until(b"merhaba\n"), b"merhaba\n")
        os.write(pty.fd, b"d\xc3\xbcnya\n")
        self.assertEqual(self.reported("data", "dünya\n"), "dünya\n")
        # A second open of the same port is refused while it is open.
        self.assertEqual(self.call("serial.open", {"id": port, "options": {"baudRate": 115200}}, "again"),
                         {"code": "already_open", "message": "Port zaten açık"})
        # Unplugged: the page hears the close with its reason, and the port is no longer open.
        pty.unplug()
        self.assertEqual(self.reported("closed"), "disconnected")
        self.assertEqual(self.call("write", {"id": port, "text": "x"}, "after"),
                         {"code": "not_open", "message": "Port açık değil; önce open()"})


def _umockdev():
    """umockdev's GObject bindings, or None where this Python has none."""
    try:
        import gi
        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev
        return UMockdev
    except (ImportError, ValueError):
        return None


UMOCKDEV = _umockdev()
PRELOAD = "libumockdev-preload.so.0"

# A HID device with one vendor collection (1234:5678, "Gadget"), and a USB device (0483:5740, "Acme")
# with a vendor interface 0: bulk IN 1 and OUT 2 of 64 bytes (descriptors as the unit tests' device).
HID_DESCRIPTOR = "0600FF0901A101150026FF007508954009018102C0"
HID_SYS = "/devices/pci0000:00/0000:00:14.0/usb1/1-5"
HID_NODE = "/dev/hidraw0"
USB_DESCRIPTORS = (
    "12010002FF000040830440570001010203010902570003010080320904000004FF000000070581024000000705020240000007"
    "058301400001070584030800010904000101FF00000007058502400000090401000101000000070586030800010904020000FF000000")
HUB_DESCRIPTORS = "12010002090001406B1D020006010302010109021900010100E0000904000001090000000705810304000C"
USB_NODE = "/dev/bus/usb/001/002"

# usbdevfs (linux/usbdevice_fs.h, x86-64): the requests and the URB's layout.
SUBMITURB, DISCARDURB, REAPURB, REAPURBNDELAY = 0x8038550A, 0x550B, 0x4008550C, 0x4008550D
CLAIMINTERFACE, RELEASEINTERFACE = 0x8004550F, 0x80045510
URB_SIZE, URB_TYPE_CONTROL, URB_TYPE_BULK = 56, 2, 3


def hid_device_text():
    intf = HID_SYS + "/1-5:1.0"
    hid = intf + "/0003:1234:5678.0001"
    return (f"P: {hid}/hidraw/hidraw0\nN: hidraw0\nE: DEVNAME={HID_NODE}\nE: SUBSYSTEM=hidraw\nE: MAJOR=240\n"
            f"E: MINOR=0\nL: device=../../../0003:1234:5678.0001\n\n"
            f"P: {hid}\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001234:00005678\nE: HID_NAME=Gadget\nE: HID_UNIQ=\n"
            f"H: report_descriptor={HID_DESCRIPTOR}\n\n"
            f"P: {intf}\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n\n"
            f"P: {HID_SYS}\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=1234\nA: idProduct=5678\n"
            f"A: bcdDevice=0100\nA: product=Gadget\n\n")


def usb_node_text(sys_name, dev, attrs, descriptors):
    num = f"{dev:03d}"
    return (f"P: /devices/pci0000:00/0000:00:14.0/usb1/{sys_name}\nN: bus/usb/001/{num}\n"
            f"E: DEVNAME=/dev/bus/usb/001/{num}\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\n"
            f"E: DEVNUM={num}\nE: MAJOR=189\nE: MINOR={dev}\nA: busnum=1\nA: devnum={dev}\n"
            f"A: bConfigurationValue=1\nA: speed=480\n{attrs}H: descriptors={descriptors}\n\n")


HIDIOCGRDESCSIZE = 0x80044801


def hid_handle(_base, client):
    """The hidraw ioctls hidapi makes on open: the report descriptor's size (its bytes are in sysfs)."""
    if client.get_request() == HIDIOCGRDESCSIZE:
        client.get_arg().resolve(0, 4).update(0, list(struct.pack("<i", len(HID_DESCRIPTOR) // 2)))
        client.complete(0, 0)
    else:
        client.complete(-1, 25)  # ENOTTY
    return True


class UsbDevice:
    """Answers the usbfs node's requests as the device would: OUT transfers are kept, an IN transfer
    on endpoint 1 answers `answer`, control transfers echo their setup; once `gone`, every submission
    fails as for a device that was pulled out."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reapable = []
        self.out = []
        self.answer = b""
        self.gone = False

    def handle(self, _base, client):
        request, arg = client.get_request(), client.get_arg()
        with self.lock:
            if request == SUBMITURB:
                if self.gone:
                    client.complete(-1, 19)  # ENODEV
                    return True
                urb = arg.resolve(0, URB_SIZE)
                fields = bytes(urb.retrieve())
                kind, endpoint = fields[0], fields[1]
                length = struct.unpack_from("<i", fields, 24)[0]
                buffer = urb.resolve(16, length)
                data = bytes(buffer.retrieve())
                actual = length
                if kind == URB_TYPE_CONTROL:
                    want = data[6] | (data[7] << 8)
                    if data[0] & 0x80:
                        buffer.update(8, list(data[:8])[:want] + [0] * max(0, want - 8))
                    actual = want
                elif endpoint & 0x80:
                    actual = min(len(self.answer), length)
                    buffer.update(0, list(self.answer[:actual]))
                else:
                    self.out.append(data)
                urb.update(4, list(struct.pack("<i", 0)))
                urb.update(28, list(struct.pack("<i", actual)))
                self.reapable.append(urb)
                client.complete(0, 0)
                return True
            if request in (REAPURB, REAPURBNDELAY):
                if not self.reapable:
                    client.complete(-1, 19 if self.gone else 11)  # ENODEV, EAGAIN
                    return True
                slot = arg.resolve(0, ctypes.sizeof(ctypes.c_void_p))
                slot.set_ptr(0, self.reapable.pop(0))
                client.complete(0, 0)
                return True
            if request in (CLAIMINTERFACE, RELEASEINTERFACE):
                client.complete(0, 0)
                return True
            client.complete(-1, 25)  # ENOTTY
            return True


@unittest.skipIf(UMOCKDEV is None, "umockdev's bindings are not installed (scripts/deps/hw.list)")
class ExtUsbHid(HardwarePage):
    @classmethod
    def start_instances(cls):
        cls.bed = UMOCKDEV.Testbed.new()
        cls.env = {"LD_PRELOAD": PRELOAD, "UMOCKDEV_DIR": cls.bed.get_root_dir()}
        cls.bed.add_from_string(
            "P: /devices/pci0000:00/0000:00:14.0/usb1\nN: bus/usb/001/001\nE: DEVNAME=/dev/bus/usb/001/001\n"
            "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=001\nE: DEVNUM=001\nA: busnum=1\nA: devnum=1\n"
            "A: idVendor=1d6b\nA: idProduct=0002\nA: bDeviceClass=09\nA: bConfigurationValue=1\nA: speed=480\n"
            f"H: descriptors={HUB_DESCRIPTORS}\n\n")
        cls.bed.add_from_string(usb_node_text("1-1", 2, "A: idVendor=0483\nA: idProduct=5740\nA: bDeviceClass=ff\n"
                                                         "A: manufacturer=Acme\nA: product=Probe\nA: serial=S1\n",
                                              USB_DESCRIPTORS))
        cls.bed.add_from_string("P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0\nE: DEVTYPE=usb_interface\n"
                                "E: SUBSYSTEM=usb\nA: bInterfaceNumber=00\nA: bInterfaceClass=ff\n\n")
        cls.usb = UsbDevice()
        cls.ioctls = UMOCKDEV.IoctlBase()
        cls.ioctls.connect("handle-ioctl", cls.usb.handle)
        cls.bed.attach_ioctl(USB_NODE, cls.ioctls)
        cls.bed.add_from_string(hid_device_text())
        cls.hid_ioctls = UMOCKDEV.IoctlBase()
        cls.hid_ioctls.connect("handle-ioctl", hid_handle)
        cls.bed.attach_ioctl(HID_NODE, cls.hid_ioctls)
        super().start_instances()

    def test_hid_reports_both_ways_and_unplug(self):
        self.open_page()
        device = self.pick("usb.hid.request", "Gadget")
        self.assertEqual(self.call("usb.hid.open", {"id": device}, "open"), {"ok": None})
        self.assertEqual(self.call("watch hid", {"id": device}, "watch"), {"ok": True})
        far = self.bed.get_dev_fd(HID_NODE)
        # The page's output report reaches the device, its report id first; the device's input report
        # reaches the page.
        self.assertEqual(self.call("usb.hid.sendReport", {"id": device, "reportId": 0, "data": "AQID"}, "send"),
                         {"ok": {"bytesWritten": 4}})
        got = b""
        while len(got) < 4:
            readable, _, _ = select.select([far], [], [], 20)
            self.assertTrue(readable, got)
            got += os.read(far, 64)
        self.assertEqual(got, b"\x00\x01\x02\x03")
        os.write(far, bytes(range(0x40, 0x48)))
        self.assertEqual(self.reported("report"), "4041424344454647")
        # Pulled out: gone from the bus, its node hangs up; the page hears the close.
        self.bed.remove_device("/sys" + HID_SYS)
        null = os.open("/dev/null", os.O_RDWR)
        os.dup2(null, far)
        os.close(null)
        self.assertEqual(self.reported("closed"), "disconnected")

    def test_usb_transfers_both_ways_and_unplug(self):
        self.open_page()
        device = self.pick("usb.request", "Acme")
        opened = self.call("usb.open", {"id": device}, "open")
        self.assertEqual([(i["interfaceNumber"], i["interfaceClass"]) for i in opened["ok"]["interfaces"]][:1],
                         [(0, 255)], opened)
        self.assertEqual(self.call("watch usb", {"id": device}, "watch"), {"ok": True})
        self.assertEqual(self.call("usb.claimInterface", {"id": device, "interfaceNumber": 0}, "claim"), {"ok": None})
        sent = self.call("usb.transferOut", {"id": device, "endpointNumber": 2, "data": "aGVsbG8="}, "out")
        self.assertEqual(sent, {"ok": {"bytesWritten": 5}})
        with self.usb.lock:
            self.assertEqual(self.usb.out, [b"hello"])
            self.usb.answer = b"world!"
        got = self.call("usb.transferIn", {"id": device, "endpointNumber": 1, "length": 64}, "in")
        self.assertEqual(got, {"ok": {"data": "d29ybGQh"}})
        # Pulled out: the next transfer finds the device gone, and the page hears the close.
        with self.usb.lock:
            self.usb.gone = True
        gone = self.call("usb.transferIn", {"id": device, "endpointNumber": 1, "length": 64}, "gone")
        self.assertEqual(gone.get("code"), "device_gone", gone)
        self.assertEqual(self.reported("closed"), "disconnected")


if __name__ == "__main__":
    unittest.main()
