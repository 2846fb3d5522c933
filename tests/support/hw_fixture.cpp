// The hardware fixture's set-up and calls, compiled once.

#include "tests/support/hw_fixture.hpp"

namespace velorn::test_ext_hw {

PtyPair::PtyPair() {
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) == 0) {
        path = name;
        ::close(slave);
    }
}

PtyPair::~PtyPair() { close(); }

void PtyPair::close() {
    if (master >= 0) ::close(master);
    master = -1;
}

std::string read_far(int fd, std::size_t want) {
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

void HwTest::SetUp() {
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

test::CallAnswer HwTest::hw_call(const std::string& method, OJson args, const std::string& owner) {
    OJson facts = OJson::object();
    facts["owner"] = owner.empty() ? page : owner;
    return ext_call("acme.hw", method, std::move(args), facts);
}

OJson HwTest::choose(const std::string& needle, const std::string& kind, OJson filters) {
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

std::vector<OJson> HwTest::hw_events(const std::string& name) {
    std::vector<OJson> out;
    for (const auto& e : harness->shell().emitted_named("ext:hw")) {
        if (e.window != "main") continue;
        auto j = OJson::parse(e.payload);
        if (j["name"] == name) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace velorn::test_ext_hw
