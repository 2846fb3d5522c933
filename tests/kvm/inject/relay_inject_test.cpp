// One control session as the application opens it: the controlling side's relay task and the
// controlled side's relay task with its "kvm-inject" thread, paired by the stand-in's KVM relay. A key
// the controlling side sends is pressed on this display by XTest; the session's end releases it; the
// controller of each side hears of the session through its events.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/kvm/inject_start.hpp"
#include "app/src/kvm/relay_open.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/net/trust.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/kvm_devices.hpp"
#include "tests/support/service_fixture.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "tests/support/posted_events.hpp"

namespace relay_inject_test {
namespace {

using namespace velorn;
using namespace std::chrono_literals;
using nlohmann::json;
using test::core_task::eventually;
namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;
namespace kr = core::kvm::relay;

// What one side's controller was posted, for reading from the test's thread.
using Posted = velorn::test::PostedEvents<ctl::KvmEvent>;

class Keymap {
public:
    Keymap() : m_display(velorn::platform::x11_open_display(nullptr)) {}
    ~Keymap() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool open() const { return m_display != nullptr; }
    bool down(int keycode) {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        return (keys[keycode / 8] >> (keycode % 8)) & 1;
    }
    bool none_down() {
        char keys[32] = {};
        XQueryKeymap(m_display, keys);
        for (char k : keys)
            if (k != 0) return false;
        return true;
    }

private:
    Display* m_display;
};

core::ctx::Key32 key32(std::span<const std::uint8_t> bytes) {
    core::ctx::Key32 k{};
    std::copy_n(bytes.begin(), k.size(), k.begin());
    return k;
}

class RelayInject : public test::ServiceTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !keymap.open()) GTEST_SKIP() << "no X display";
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::add_kvm_devices(service());
        a = client("tok-a", 11);
        b = client("tok-b", 22);
        auto relay = test::stand_in_relay_options(service());
        ASSERT_TRUE(relay);
        options = *relay;
    }

    core::kvm::session::KvmApiClient client(const std::string& token, std::int64_t device) {
        return test::kvm_client(service(), token, device);
    }

    app::kvm::RelayOpenArgs args(const std::string& session, kr::Role role, const core::link::noise::KeyPair& own,
                                 const core::link::noise::KeyPair& peer, kr::RelayRoad road) {
        app::kvm::RelayOpenArgs x;
        x.session_id = session;
        x.role = role;
        x.target = std::move(road);
        x.own_secret = key32(own.secret.bytes());
        x.peer_key = key32(peer.public_key);
        x.controller_id = 11;
        x.controlled_id = 22;
        x.peer_id = role == kr::Role::initiator ? 22 : 11;
        x.controllable = role == kr::Role::responder;
        x.desktop = {0, 0, 1920, 1080};
        return x;
    }

    Keymap keymap;
    core::kvm::session::KvmApiClient a, b;
    core::link::signal::RelayOptions options;
};

TEST_F(RelayInject, AKeySentByTheControllingSideIsPressedHereAndReleasedAtTheEnd) {
    auto created = test::core_task::run(
        core::kvm::session::kvm_api_request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", 22}}));
    ASSERT_TRUE(created) << created.error().text();
    const std::string session = (*created)["sessionId"];
    auto ticket_a = core::kvm::session::kvm_on_ticket(*created);
    ASSERT_TRUE(ticket_a);
    auto accepted = test::core_task::run(
        core::kvm::session::kvm_api_request(b, "POST", "/api/kvm/sessions/" + session + "/accept", std::nullopt));
    ASSERT_TRUE(accepted) << accepted.error().text();
    auto ticket_b = core::kvm::session::kvm_on_ticket(*accepted);
    ASSERT_TRUE(ticket_b);
    if (ticket_b->relay_url.empty()) ticket_b->relay_url = ticket_a->relay_url;

    const auto ka = core::link::noise::KeyPair::generate(), kb = core::link::noise::KeyPair::generate();
    Posted controlling, controlled;
    std::mutex latency_mutex;
    std::vector<std::uint32_t> latencies;
    // Each side's task, its loop and its socket on a one-worker runtime of its own, as the application
    // runs them.
    std::string rt_error;
    auto rt_a = core::ctx::Runtime::start({.thread_name = "kvm-a", .workers = 1}, &rt_error);
    auto rt_b = core::ctx::Runtime::start({.thread_name = "kvm-b", .workers = 1}, &rt_error);
    ASSERT_TRUE(rt_a && rt_b) << rt_error;

    // The controlled side: its injection thread on this display, its relay task as responder.
    app::kvm::RelayLine line_b = app::kvm::kvm_relay_line();
    app::kvm::InjectOpen inject;
    inject.session_id = session;
    inject.desktop = {0, 0, 1920, 1080};
    inject.monitors = {inject.desktop};
    inject.post = controlled.post();
    inject.to_peer = line_b.sender;
    auto injecting = app::kvm::kvm_inject_start(std::move(inject));
    ASSERT_TRUE(injecting) << injecting.error().text();
    auto res = args(session, kr::Role::responder, kb, ka, kr::RelayRoad{ticket_b->relay_url, ticket_b->ticket, b, options});
    res.inject = injecting->sink;
    auto plane_b = app::kvm::kvm_relay_open(std::move(res), std::move(line_b), {controlled.post(), nullptr, rt_b->handle()});

    // The controlling side.
    auto ini = args(session, kr::Role::initiator, ka, kb, kr::RelayRoad{ticket_a->relay_url, ticket_a->ticket, a, options});
    auto plane_a = app::kvm::kvm_relay_open(std::move(ini), app::kvm::kvm_relay_line(),
                                            {controlling.post(), [&](std::int64_t device, std::uint32_t ms) {
                                                 EXPECT_EQ(device, 22);
                                                 std::lock_guard lock(latency_mutex);
                                                 latencies.push_back(ms);
                                             },
                                             rt_a->handle()});

    ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::SessionStarted>().empty(); }))
        << "the controlling side never saw the peer's hello";
    ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::SessionStarted>().empty(); }));
    EXPECT_EQ(controlled.of<ctl::ev::SessionEstablished>().at(0).session_id, session);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(latency_mutex);
        return !latencies.empty();
    })) << "no round trip reported";

    ASSERT_TRUE(plane_a(ctl::PlaneSetActive{true}));
    ASSERT_TRUE(plane_a(ctl::PlaneBatch{{ki::Enter{ki::k_side_none, 0, 0, 0, ki::Point{100, 100}},
                                         ki::Key{7, 0x04, ki::k_key_down}}}));
    ASSERT_TRUE(eventually([&] { return keymap.down(38); })) << "the key never went down on this display";

    // The controlling side ends the session: the peer's End releases the key before the thread stops.
    ASSERT_TRUE(plane_a(ctl::PlaneClose{3}));
    ASSERT_TRUE(eventually([&] { return keymap.none_down(); })) << "a key stayed down after the end";
    ASSERT_TRUE(eventually([&] { return !controlling.of<ctl::ev::EndControl>().empty(); }));
    EXPECT_EQ(controlling.of<ctl::ev::EndControl>().at(0).reason, "local_close");
    const auto got = [&] {
        auto msgs = controlled.of<ctl::ev::SessionMessages>();
        for (const auto& m : msgs)
            for (const auto& x : m.msgs)
                if (std::holds_alternative<ki::End>(x)) return true;
        return false;
    };
    EXPECT_TRUE(eventually(got)) << "the controlled side's controller never saw the End";

    injecting->finish();
    (void)plane_b(ctl::PlaneClose{0});
    ASSERT_TRUE(eventually([&] { return !controlled.of<ctl::ev::EndControl>().empty(); }));
}

}  // namespace
}  // namespace relay_inject_test
