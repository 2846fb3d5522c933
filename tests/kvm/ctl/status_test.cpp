#include <gtest/gtest.h>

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

}  // namespace status_test
}  // namespace velorn::core::kvm::ctl
