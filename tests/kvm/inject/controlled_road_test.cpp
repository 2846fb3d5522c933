// The controlled side's road in the running application: a control request accepted on the service
// opens this device's relay task (its client, identity key and relay trust from the application) with
// the injection thread; a peer driving the session from another device presses a key on this display,
// and the session's end (as the controller ends it) releases it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/kvm/session_roads.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/input/noise_layer.hpp"
#include "core/src/kvm/relay/task.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/net/trust.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "tests/support/posted_events.hpp"

namespace controlled_road_test {
namespace {

using namespace velorn;
using namespace std::chrono_literals;
using nlohmann::json;
using test::core_task::eventually;
namespace ctl = core::kvm::ctl;
namespace ki = core::kvm::input;
namespace kr = core::kvm::relay;

constexpr std::int64_t k_controller = 11, k_self = 22;

using Posted = velorn::test::PostedEvents<ctl::KvmEvent>;

using RelayEvents = velorn::test::PostedEvents<kr::RelayEvent>;

bool keymap_down(Display* d, int keycode) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

bool keymap_clear(Display* d) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; });
}

core::ctx::Key32 key32(std::span<const std::uint8_t> bytes) {
    core::ctx::Key32 k{};
    std::copy_n(bytes.begin(), k.size(), k.begin());
    return k;
}

class ControlledRoad : public test::ServiceTest {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        display = velorn::platform::x11_open_display(nullptr);
        if (!display) GTEST_SKIP() << "the display does not open";
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        core::net::set_service_http_options(
            {.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
        h = std::make_unique<test::AppHarness>();
        service().add_users({{"token", "tok-a"}, {"userId", 7}});
        service().add_users({{"device", std::to_string(k_controller)}, {"key", "key-a"}, {"userId", 7}});
        service().add_users({{"token", "tok-b"}, {"device", std::to_string(k_self)}, {"key", "key-b"}, {"userId", 7}});
        auto env = std::dynamic_pointer_cast<app::link::AppEnvironment>(core::ctx::core_host());
        ASSERT_TRUE(env);
        const std::string base = service().base_url();
        const core::ctx::Key32 secret = key32(own.secret.bytes());
        env->update_providers([base, secret](app::link::AppEnvironment::Providers& p) {
            p.service_access = [base] {
                return std::optional<core::ctx::ServiceAccess>({base, "tok-b", std::to_string(k_self), "key-b"});
            };
            p.kvm_identity_key = [secret](std::int64_t) -> Result<core::ctx::Key32> { return secret; };
        });
        kvm = h->app().states().get<app::kvm::KvmShared>();
        ASSERT_TRUE(kvm);
        app::kvm::KvmInputHooks input;
        input.desktop_bounds = [] { return core::kvm::session::DesktopBounds{0, 0, 1920, 1080}; };
        kvm->set_input_hooks(input);
    }
    void TearDown() override {
        h.reset();
        if (display) XCloseDisplay(display);
    }

    core::kvm::session::KvmApiClient client(const std::string& token, std::int64_t device, const std::string& key) {
        auto http = service().client();
        EXPECT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), token, device, key, *http);
        EXPECT_TRUE(made);
        made->limiter = std::make_shared<core::link::api::RateLimiter>();
        return *made;
    }

    // A control request of the controller's (client `a`), accepted on the service by this device, as
    // the controller hands it over.
    void accept_request(const core::kvm::session::KvmApiClient& a, json& created, core::kvm::session::IncomingControl& incoming) {
        auto made = test::core_task::run(
            core::kvm::session::kvm_api_request(a, "POST", "/api/kvm/sessions", json{{"targetDeviceId", k_self}}));
        ASSERT_TRUE(made) << made.error().text();
        created = *made;
        const std::string sid = created["sessionId"];
        auto answer = test::core_task::run(core::kvm::session::kvm_api_request(client("tok-b", k_self, "key-b"), "POST",
                                                                      "/api/kvm/sessions/" + sid + "/accept", std::nullopt));
        ASSERT_TRUE(answer) << answer.error().text();
        incoming.session_id = sid;
        incoming.controller_id = k_controller;
        incoming.controller_name = "Desk A";
        incoming.controller_platform = "linux";
        incoming.controller_key = key32(peer.public_key);
        incoming.accept_reply = *answer;
    }

    // This application's roads, what they post to the controller recorded.
    app::kvm::SessionRoads roads_into(Posted& posted) {
        app::kvm::SessionRoads roads;
        roads.app = &h->app();
        roads.kvm = kvm;
        roads.post = [&posted](ctl::KvmEvent e) {
            std::lock_guard lock(posted.mutex);
            posted.events.push_back(std::move(e));
            return true;
        };
        return roads;
    }

    Display* display = nullptr;
    std::unique_ptr<test::AppHarness> h;
    std::shared_ptr<app::kvm::KvmShared> kvm;
    const core::link::noise::KeyPair own = core::link::noise::KeyPair::generate();
    const core::link::noise::KeyPair peer = core::link::noise::KeyPair::generate();
};

TEST_F(ControlledRoad, AnAcceptedRequestOpensTheRelayAndInjectsThePeersKeysUntilTheEnd) {
    auto a = client("tok-a", k_controller, "key-a");
    json created;
    core::kvm::session::IncomingControl incoming;
    ASSERT_NO_FATAL_FAILURE(accept_request(a, created, incoming));
    const std::string sid = incoming.session_id;
    Posted posted;
    const app::kvm::SessionRoads roads = roads_into(posted);
    auto opened = app::kvm::kvm_open_controlled(roads, incoming);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_EQ(posted.of<ctl::ev::SessionOpened>().size(), 1u);
    const ctl::KvmSession session = posted.of<ctl::ev::SessionOpened>()[0].session;
    EXPECT_EQ(session.id, sid);
    EXPECT_TRUE(session.controlled);
    EXPECT_FALSE(session.link);
    EXPECT_EQ(session.device_id, k_controller);
    EXPECT_EQ(session.name, "Desk A");
    EXPECT_EQ(session.peer_key, incoming.controller_key);
    EXPECT_TRUE(kvm->live().contains(sid));

    // The controlling device, as another computer runs it.
    RelayEvents driver;
    auto queue = std::make_shared<kr::RelayCmdQueue>();
    auto sender = std::make_unique<kr::RelayCmdSender>(queue);
    kr::RelayStart start;
    start.config.session_id = sid;
    start.config.binding = ki::kvm_binding_text(sid, k_controller, k_self);
    start.config.own_hello = {1, 0, {{0, 1920, 1080, 0, 0, 100}}};
    start.config.keys.assign(peer.secret.bytes().begin(), peer.secret.bytes().end());
    start.config.keys.insert(start.config.keys.end(), own.public_key.begin(), own.public_key.end());
    start.config.role = kr::Role::initiator;
    auto ticket = core::kvm::session::kvm_on_ticket(created);
    ASSERT_TRUE(ticket);
    auto ca = core::net::load_extra_ca(service().ca_file());
    ASSERT_TRUE(ca);
    core::link::signal::RelayOptions options;
    options.extra_ca = *ca;
    options.resolve = {service().curl_resolve_entry()};
    start.target = kr::RelayRoad{ticket->relay_url, ticket->ticket, a, options};
    start.events = [&driver](kr::RelayEvent e) {
        std::lock_guard lock(driver.mutex);
        driver.events.push_back(std::move(e));
    };
    start.commands = queue;
    auto task = core::ctx::core_spawn(kr::kvm_relay_task(std::move(start)));

    ASSERT_TRUE(eventually([&] { return !posted.of<ctl::ev::SessionStarted>().empty(); }))
        << "this side never saw the controller's hello";
    ASSERT_TRUE(eventually([&] { return !driver.of<kr::EvPeerHello>().empty(); }));
    const auto hello = driver.of<kr::EvPeerHello>()[0].hello;
    EXPECT_EQ(hello.screens.at(0), (ki::ScreenRec{0, 1920, 1080, 0, 0, 100}));

    ASSERT_TRUE(sender->send(kr::CmdSend{{ki::Enter{ki::k_side_none, 0, 0, 0, ki::Point{50, 50}},
                                          ki::Key{7, 0x05, ki::k_key_down}}}));
    ASSERT_TRUE(eventually([&] { return keymap_down(display, 56); })) << "the peer's key never went down here";

    // The controller ends the session: the injection thread lets go of the key, the relay closes.
    session.injector_finish();
    EXPECT_TRUE(eventually([&] { return keymap_clear(display); })) << "a key stayed down after the end";
    EXPECT_TRUE(session.plane(ctl::PlaneClose{4}));
    ASSERT_TRUE(eventually([&] { return !posted.of<ctl::ev::EndControl>().empty(); }));
    EXPECT_EQ(posted.of<ctl::ev::EndControl>()[0].reason, "local_close");
    sender.reset();
    EXPECT_TRUE(task.join());
}

TEST_F(ControlledRoad, AnAcceptedRequestThatCannotOpenHereIsEndedOnTheService) {
    auto a = client("tok-a", k_controller, "key-a");
    auto env = std::dynamic_pointer_cast<app::link::AppEnvironment>(core::ctx::core_host());
    ASSERT_TRUE(env);
    const struct {
        const char* name;
        bool ticket;  // the accept's reply carries its relay ticket
        bool key;     // the identity key loads
    } cases[] = {{"no ticket", false, true}, {"key store locked", true, false}};
    for (const auto& c : cases) {
        env->update_providers([&c](app::link::AppEnvironment::Providers& p) {
            auto load = p.kvm_identity_key;
            p.kvm_identity_key = [ok = c.key, load](std::int64_t id) -> Result<core::ctx::Key32> {
                if (!ok) return fail("keystore_locked");
                return load(id);
            };
        });
        json created;
        core::kvm::session::IncomingControl incoming;
        ASSERT_NO_FATAL_FAILURE(accept_request(a, created, incoming)) << c.name;
        if (!c.ticket) incoming.accept_reply = json::object();
        const std::string sid = incoming.session_id;
        Posted posted;
        const app::kvm::SessionRoads roads = roads_into(posted);
        EXPECT_FALSE(app::kvm::kvm_open_controlled(roads, incoming)) << c.name;
        EXPECT_TRUE(posted.of<ctl::ev::SessionOpened>().empty()) << c.name;
        EXPECT_FALSE(kvm->live().contains(sid)) << c.name;
        // The peer learns at once instead of waiting for the session to time out.
        const auto ended = [&] {
            for (const auto& r : service().requests())
                if (r["method"] == "DELETE" && r["path"] == "/api/kvm/sessions/" + sid)
                    return r["json"]["reason"] == "busy" && r["status"] == 200;
            return false;
        };
        EXPECT_TRUE(eventually(ended)) << c.name;
    }
}

// A display without the input extension: no input can be produced for the accepted peer, the
// controller is told why (its notice), the page gets no error of its own, and the service ends it.
TEST_F(ControlledRoad, AnAcceptedRequestOnADisplayWithoutXTestIsRefusedHere) {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
    auto xvfb = test::ChildProcess::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                           "-extension", "XTEST", "-screen", "0", "640x480x24"});
    ASSERT_TRUE(xvfb) << xvfb.error().text();
    auto number = (*xvfb)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(number) << number.error().text();
    const std::string before = std::getenv("DISPLAY");
    ::setenv("DISPLAY", (":" + *number).c_str(), 1);

    auto a = client("tok-a", k_controller, "key-a");
    json created;
    core::kvm::session::IncomingControl incoming;
    ASSERT_NO_FATAL_FAILURE(accept_request(a, created, incoming));
    const std::string sid = incoming.session_id;
    Posted posted;
    const app::kvm::SessionRoads roads = roads_into(posted);
    auto opened = app::kvm::kvm_open_controlled(roads, incoming);
    ::setenv("DISPLAY", before.c_str(), 1);
    (*xvfb)->stop();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, "input_refused");
    EXPECT_TRUE(posted.of<ctl::ev::SessionOpened>().empty());
    const auto refused = posted.of<ctl::ev::InputRefused>();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].session_id, sid);
    EXPECT_EQ(refused[0].name, "Desk A");
    EXPECT_EQ(refused[0].reason, "xtest_missing");
    const auto ended = [&] {
        for (const auto& r : service().requests())
            if (r["method"] == "DELETE" && r["path"] == "/api/kvm/sessions/" + sid) return r["json"]["reason"] == "busy";
        return false;
    };
    EXPECT_TRUE(eventually(ended));
}

}  // namespace
}  // namespace controlled_road_test
