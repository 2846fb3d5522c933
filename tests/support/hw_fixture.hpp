#pragma once
// The bridge's application with one more extension, "acme.hw", granted serial, usb, bluetooth, nfc
// and contacts.pick, and a page of it open in the main window. Serial ports come from pty pairs the
// tests make, listed as the system's ports.

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/src/ext/hw/hw_state.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_hw {

using test_ext_bridge::OJson;
using test_ext_bridge::permission_item;

// One pty pair: the test holds the far end (master), the application opens `path`.
struct PtyPair {
    int master = -1;
    std::string path;
    PtyPair();
    ~PtyPair();
    void close();
};

// Reads from the far end of a device until `want` bytes came or 10 s passed.
std::string read_far(int fd, std::size_t want);

class HwTest : public test_ext_bridge::BridgeTest {
  protected:
    std::shared_ptr<app::ext::HwState> hw;
    std::string page;
    std::vector<app::ext::SerialPortEntry> ports;

    void SetUp() override;

    test::CallAnswer hw_call(const std::string& method, OJson args, const std::string& owner = "");
    static OJson json(const test::CallAnswer& a) { return a.json.empty() ? OJson() : OJson::parse(a.json); }

    // Lists the kind and chooses the row whose name contains `needle`; the device handle.
    OJson choose(const std::string& needle, const std::string& kind = "serial", OJson filters = OJson::object());

    // The `ext:hw` events that reached the main window so far, as JSON.
    std::vector<OJson> hw_events(const std::string& name);
    // Waits (bounded) until `done` holds over the recorded events.
    template <class F>
    bool wait_events(F done, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
};

}  // namespace velorn::test_ext_hw
