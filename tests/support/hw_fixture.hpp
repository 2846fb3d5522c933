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
#include "tests/ext_bridge/bridge_fixture.hpp"

namespace velorn::test_ext_hw {

using test_ext_bridge::OJson;
using test_ext_bridge::permission_item;

// One pty pair: the test holds the far end (master), the application opens `path`.
struct PtyPair {
    int master = -1;
    std::string path;
    PtyPair() {
        int slave = -1;
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
            path = name;
            ::close(slave);
        }
    }
    ~PtyPair() { close(); }
    void close() {
        if (master >= 0) ::close(master);
        master = -1;
    }
};

// Reads from the far end of a device until `want` bytes came or 10 s passed.
inline std::string read_far(int fd, std::size_t want) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[8192];
        const auto n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

class HwTest : public test_ext_bridge::BridgeTest {
  protected:
    std::shared_ptr<app::ext::HwState> hw;
    std::string page;
    std::vector<app::ext::SerialPortEntry> ports;

    void SetUp() override {
        BridgeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        OJson perms = OJson::array({permission_item("serial", true), permission_item("usb", true),
                                    permission_item("bluetooth", true), permission_item("nfc", true), permission_item("contacts", "pick")});
        publish(test_ext_bridge::bridge_manifest("acme.hw", perms));
        OJson installs = OJson::array();
        installs.push_back({{"id", "acme.hw"},
                            {"version", "1.0.0"},
                            {"grants", {{"serial", true}, {"usb", true}, {"bluetooth", true}, {"nfc", true}, {"contacts.pick", true}}}});
        installs.push_back({{"id", "acme.plain"}, {"version", "1.0.0"}});
        ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                                   OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
        const auto refreshed = call("ext_refresh");
        ASSERT_TRUE(refreshed.resolved) << refreshed.json;
        hw = app::ext::hw_state(harness->app());
        hw->serial_ports = [this]() -> app::ext::BridgeResult<std::vector<app::ext::SerialPortEntry>> { return ports; };
        page = frame_key("acme.hw");
        ASSERT_FALSE(page.empty());
    }

    test::CallAnswer hw_call(const std::string& method, OJson args, const std::string& owner = "") {
        OJson facts = OJson::object();
        facts["owner"] = owner.empty() ? page : owner;
        return ext_call("acme.hw", method, std::move(args), facts);
    }
    static OJson json(const test::CallAnswer& a) { return a.json.empty() ? OJson() : OJson::parse(a.json); }

    // Lists the kind and chooses the row whose name contains `needle`; the device handle.
    OJson choose(const std::string& needle, const std::string& kind = "serial", OJson filters = OJson::object()) {
        const auto rows = call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", kind}, {"filters", std::move(filters)}});
        EXPECT_TRUE(rows.resolved) << rows.json;
        if (!rows.resolved) return nullptr;
        for (const auto& r : json(rows)) {
            if (r["name"].get<std::string>().find(needle) == std::string::npos) continue;
            const auto h = call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", page}, {"pick", r["pick"]}});
            EXPECT_TRUE(h.resolved) << h.json;
            return h.resolved ? json(h) : OJson();
        }
        ADD_FAILURE() << "no row with " << needle << " in " << rows.json;
        return nullptr;
    }

    // The `ext:hw` events that reached the main window so far, as JSON.
    std::vector<OJson> hw_events(const std::string& name) {
        std::vector<OJson> out;
        for (const auto& e : harness->shell().emitted_named("ext:hw")) {
            if (e.window != "main") continue;
            auto j = OJson::parse(e.payload);
            if (j["name"] == name) out.push_back(std::move(j));
        }
        return out;
    }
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
