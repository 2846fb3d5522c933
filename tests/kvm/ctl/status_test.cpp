#include <gtest/gtest.h>

#include <map>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace status_test {

using testing::CtlFixture;

KvmSession session(const std::string& id, std::int64_t device, bool link, std::uint8_t path) {
    KvmSession s;
    s.id = id;
    s.device_id = device;
    s.name = "peer" + std::to_string(device);
    s.link = link;
    s.path = path;
    s.established = true;
    s.state = 3;
    s.peer_key = std::array<std::uint8_t, 32>{};
    return s;
}

const nlohmann::ordered_json& row(const nlohmann::ordered_json& status, const std::string& id) {
    for (const auto& r : status["sessions"]) {
        if (r["sessionId"] == id) return r;
    }
    static const nlohmann::ordered_json none;
    ADD_FAILURE() << "no row " << id;
    return none;
}

TEST(KvmStatus, ViaIsThePathWordOfTheLinkNowElseOfItsSetUp) {
    const struct {
        const char* id;
        bool link;
        std::uint8_t recorded;
        std::optional<std::uint8_t> current;
        const char* via;
    } cases[] = {
        {"relay", false, k_path_ws_relay, std::nullopt, "relay"},
        // A relayed session never asks the link, even when one runs with the device.
        {"relay-beside-link", false, k_path_ws_relay, 1, "relay"},
        {"host", true, 0, std::nullopt, "lan"},
        {"srflx", true, 1, std::nullopt, "p2p"},
        {"turn", true, 2, std::nullopt, "turn"},
        {"ws", true, 3, std::nullopt, "relay"},
        {"bulk", true, 4, std::nullopt, "lan"},
        {"lan-direct", true, 5, std::nullopt, "lan"},
        // The link moved since the session was set up: its path now decides.
        {"moved-to-p2p", true, 5, 1, "p2p"},
        {"moved-to-turn", true, 0, 2, "turn"},
        {"moved-to-relay", true, 1, 3, "relay"},
        // A current path without a word falls back to the one recorded.
        {"unknown-now", true, 2, 200, "turn"},
    };
    CtlFixture f;
    std::int64_t device = 10;
    for (const auto& c : cases) {
        ++device;
        if (c.current) f.link_paths[device] = *c.current;
        f.ctl->handle(ev::SessionOpened{session(c.id, device, c.link, c.recorded)});
    }
    const auto status = f.ctl->status();
    for (const auto& c : cases) EXPECT_EQ(row(status, c.id)["via"], c.via) << c.id;
}

TEST(KvmStatus, RttIsTheLastRoundTripOfEachSession) {
    CtlFixture f;
    f.ctl->handle(ev::SessionOpened{session("a", 2, true, 0)});
    f.ctl->handle(ev::SessionOpened{session("b", 3, false, k_path_ws_relay)});
    EXPECT_TRUE(row(f.ctl->status(), "a")["rttMs"].is_null());

    f.ctl->handle(ev::SessionRoundTrip{"a", 37});
    f.ctl->handle(ev::SessionRoundTrip{"b", 0});
    f.ctl->handle(ev::SessionRoundTrip{"a", 12});
    f.ctl->handle(ev::SessionRoundTrip{"gone", 99});  // no such session: nothing changes
    auto status = f.ctl->status();
    EXPECT_EQ(row(status, "a")["rttMs"], 12);
    EXPECT_EQ(row(status, "b")["rttMs"], 0);
    EXPECT_EQ(status["sessions"].size(), 2u);

    // A session opened again under the same id starts without a measurement.
    f.ctl->handle(ev::SessionOpened{session("a", 2, true, 0)});
    EXPECT_TRUE(row(f.ctl->status(), "a")["rttMs"].is_null());
}

TEST(KvmStatus, FingerprintOnlyWithTheDeviceId) {
    const struct {
        std::optional<std::int64_t> device;
        std::optional<std::string> fingerprint;
        bool shown;
    } cases[] = {
        {7, "0123 4567 8901", true},
        {std::nullopt, "0123 4567 8901", false},  // not registered: both null
        {7, std::nullopt, false},                 // key not loaded yet
    };
    for (const auto& c : cases) {
        CtlFixture f;
        f.shared->self_device_id = c.device;
        f.shared->self_fingerprint = c.fingerprint;
        const auto status = f.ctl->status();
        EXPECT_EQ(status["deviceId"].is_null(), !c.device);
        if (c.shown) {
            EXPECT_EQ(status["fingerprint"], *c.fingerprint);
        } else {
            EXPECT_TRUE(status["fingerprint"].is_null());
        }
    }
}

TEST(KvmStatus, RowsByDeviceIdAndThePeerAsARecord) {
    CtlFixture f;
    auto c = session("z-ctl", 9, true, 0);
    c.controlled = true;
    c.state = 5;
    c.platform = "linux";
    // Outgoing sessions first: one arriving while a peer drives this computer is cancelled.
    f.ctl->handle(ev::SessionOpened{session("m", 30, false, k_path_ws_relay)});
    f.ctl->handle(ev::SessionOpened{session("a", 20, true, 0)});
    f.ctl->handle(ev::SessionOpened{std::move(c)});
    auto status = f.ctl->status();
    std::vector<std::int64_t> order;
    for (const auto& r : status["sessions"]) order.push_back(r["deviceId"]);
    EXPECT_EQ(order, (std::vector<std::int64_t>{9, 20, 30}));
    EXPECT_EQ(status["state"], "controlled");
    EXPECT_EQ(status["peer"],
              (nlohmann::ordered_json{{"deviceId", 9}, {"name", "peer9"}, {"platform", "linux"}}));
}

TEST(KvmStatus, EdgesAreTheSidesThePointerLeavesByForEachDevice) {
    // This computer (1) with 2 to its right, 3 right of 2 and 4 below it; 2 and 3 driven from here,
    // 4's session without a key, 5 driving this computer.
    CtlFixture f;
    f.shared->route.state.desktop_bounds = {0, 0, 1000, 1000};
    f.ctl->handle(ev::DevicesFetched{{testing::device_record(2, 1920, 1080), testing::device_record(3, 1280, 1024),
                                      testing::device_record(4, 800, 600)}});
    f.open("b", 2, false);
    f.open("c", 3, false);
    f.open("d", 4, false, false);
    f.open("e", 5, true);
    const auto sides = [&] {
        std::map<std::string, std::vector<std::string>> out;
        const auto status = f.ctl->status();
        for (const auto& r : status["sessions"]) out[r["sessionId"]] = r["edges"];
        return out;
    };
    using Sides = std::map<std::string, std::vector<std::string>>;
    // No layout yet: no edge leads anywhere.
    EXPECT_EQ(sides(), (Sides{{"b", {}}, {"c", {}}, {"d", {}}, {"e", {}}}));
    nlohmann::ordered_json placed = {{"1", {{"x", 0}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                     {"2", {{"x", 100}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                     {"3", {{"x", 200}, {"y", 0}, {"w", 100}, {"h", 100}}},
                                     {"4", {{"x", 0}, {"y", 100}, {"w", 100}, {"h", 100}}}};
    f.ctl->handle(ev::LayoutChanged{{{"version", 1}, {"layout", {{"devices", placed}}}}});
    // 3 lies beyond 2, which is reached first; 4 cannot be a target without its key.
    EXPECT_EQ(sides(), (Sides{{"b", {"right"}}, {"c", {}}, {"d", {}}, {"e", {}}}));
    // 2 moved above and 3 beside this computer: each is reached over its own side.
    placed["2"] = {{"x", 0}, {"y", -100}, {"w", 100}, {"h", 100}};
    placed["3"] = {{"x", 100}, {"y", 0}, {"w", 100}, {"h", 100}};
    f.ctl->handle(ev::LayoutChanged{{{"version", 2}, {"layout", {{"devices", placed}}}}});
    EXPECT_EQ(sides(), (Sides{{"b", {"top"}}, {"c", {"right"}}, {"d", {}}, {"e", {}}}));
}

TEST(KvmStatus, PeerStateIsTheLastStateThePeerReported) {
    CtlFixture f;
    f.place_beside({2});
    f.open("a", 2, false);
    EXPECT_EQ(row(f.ctl->status(), "a")["peerState"], 0);
    // A dialog open there sends the pointer back and keeps it here until the peer reports 0 again.
    f.ctl->handle(ev::HotkeySwitch{2});
    ASSERT_TRUE(f.ctl->target());
    f.msgs("a", {kvm::input::InputState{4, 0}});
    EXPECT_FALSE(f.ctl->target());
    EXPECT_EQ(row(f.ctl->status(), "a")["peerState"], 4);
    f.msgs("a", {kvm::input::InputState{0, 0}});
    EXPECT_EQ(row(f.ctl->status(), "a")["peerState"], 0);
}

}  // namespace status_test
}  // namespace velorn::core::kvm::ctl
