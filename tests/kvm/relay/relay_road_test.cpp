// The relay road: two relay tasks paired by the stand-in's KVM relay, the Noise handshake through it,
// its control texts and close reasons, faults at the upgrade, a tampered and a dropped message, and
// the reconnects with fresh tickets. Also the relay address and ticket rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/kvm/relay/access.hpp"
#include "core/src/kvm/relay/task.hpp"
#include "core/src/kvm/relay/ws_transport.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/trust.hpp"
#include "tests/kvm/relay/relay_fixture.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/kvm_devices.hpp"
#include "tests/support/service_fixture.hpp"

namespace relay_road_test {
namespace {

using namespace velorn;
using namespace velorn::test::kvm_relay;
using namespace std::chrono_literals;
using nlohmann::json;
using test::core_task::eventually;

struct Waits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> delays;
    Wait wait() {
        return [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            std::lock_guard lock(mutex);
            delays.push_back(d);
            co_return;
        };
    }
    std::vector<std::chrono::milliseconds> taken() {
        std::lock_guard lock(mutex);
        return delays;
    }
};

struct RoadSide {
    Recorder rec;
    std::shared_ptr<RelayCmdQueue> queue = std::make_shared<RelayCmdQueue>();
    std::unique_ptr<RelayCmdSender> sender = std::make_unique<RelayCmdSender>(queue);
    Waits waits;
    core::ctx::Pending<void> task;
    bool started = false;

    EvEnded end() {
        EXPECT_TRUE(eventually([&] { return !rec.events_of<EvEnded>().empty(); }));
        auto all = rec.events_of<EvEnded>();
        EXPECT_EQ(all.size(), 1u);
        return all.at(0);
    }
    void stop() {
        sender.reset();
        if (started) (void)task.join();
    }
};

class RelayRoad : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::add_kvm_devices(service());
        a = client("tok-a", 11);
        b = client("tok-b", 22);
        auto relay = test::stand_in_relay_options(service());
        ASSERT_TRUE(relay);
        options = *relay;
    }
    void TearDown() override {
        ini->stop();
        res->stop();
    }

    core::kvm::session::KvmApiClient client(const std::string& token, std::int64_t device) {
        return test::kvm_client(service(), token, device);
    }

    // A session of device 11 controlling 22, accepted: relay address and both tickets.
    void open_session() {
        auto created = test::core_task::run(core::kvm::session::kvm_api_request(a, "POST", "/api/kvm/sessions",
                                                                        json{{"targetDeviceId", 22}}));
        ASSERT_TRUE(created) << created.error().text();
        session_id = (*created)["sessionId"];
        relay_url = (*created)["relayUrl"];
        ticket_a = (*created)["ticket"];
        auto accepted = test::core_task::run(
            core::kvm::session::kvm_api_request(b, "POST", "/api/kvm/sessions/" + session_id + "/accept", std::nullopt));
        ASSERT_TRUE(accepted) << accepted.error().text();
        ticket_b = (*accepted)["ticket"];
    }

    void start(RoadSide& side, RelayConfig config, const core::kvm::session::KvmApiClient& c, std::string ticket,
               std::string url = {}) {
        RelayStart s;
        config.session_id = session_id;
        s.config = std::move(config);
        s.target = core::kvm::relay::RelayRoad{url.empty() ? relay_url : url, std::move(ticket), c, options};
        s.events = side.rec.event_sink();
        s.controller = side.rec.controller_sink();
        s.commands = side.queue;
        s.wait = side.waits.wait();
        s.connect_deadline = 10s;
        side.task = core::ctx::core_spawn(kvm_relay_task(std::move(s)));
        side.started = true;
    }

    // Both tasks up and through the handshake.
    void start_both() {
        open_session();
        ASSERT_FALSE(HasFatalFailure());
        start(*ini, configs.initiator, a, ticket_a);
        ASSERT_TRUE(eventually([&] { return !ini->rec.events_of<EvWaiting>().empty(); }));
        start(*res, configs.responder, b, ticket_b);
        ASSERT_TRUE(eventually([&] { return !ini->rec.events_of<EvRoundTrip>().empty(); }));
        ASSERT_TRUE(eventually([&] { return !res->rec.events_of<EvPeerHello>().empty(); }));
    }

    // Back to a fresh service and fresh sides, for the next row of a table.
    void renew() {
        TearDown();
        ini = std::make_unique<RoadSide>();
        res = std::make_unique<RoadSide>();
        service().reset();
        SetUp();
    }

    void relay_control(const std::string& side, json action) {
        action["sessionId"] = session_id;
        action["side"] = side;
        auto r = service().call("POST", "/__test/kvm/relay", action.dump());
        ASSERT_TRUE(r);
    }

    std::size_t ticket_requests() {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().ends_with("/ticket")) ++n;
        return n;
    }

    core::kvm::session::KvmApiClient a, b;
    core::link::signal::RelayOptions options;
    KeyedConfigs configs = keyed_configs();
    std::string session_id, relay_url, ticket_a, ticket_b;
    std::unique_ptr<RoadSide> ini = std::make_unique<RoadSide>(), res = std::make_unique<RoadSide>();
};

TEST_F(RelayRoad, TwoDevicesPairByTicketAndInputCrossesEncrypted) {
    start_both();
    const std::vector<ki::InputMsg> keys{ki::Key{7, 0x04, ki::k_key_down}, ki::Key{7, 0x04, 0}};
    ini->sender->send(CmdSend{keys});
    ASSERT_TRUE(eventually([&] { return res->rec.injected_input().size() >= 2; }));
    EXPECT_EQ(res->rec.injected_input(), keys);
    EXPECT_EQ(res->rec.events_of<EvPeerHello>().at(0).hello.screens.at(0).w, 1920);

    ini->sender->send(CmdClose{3});
    const EvEnded end = ini->end();
    EXPECT_EQ(end.reason, "local_close");
    EXPECT_FALSE(end.server_ended);
    ASSERT_TRUE(eventually([&] { return !res->rec.events_of<EvMessages>().empty(); }));
    EXPECT_EQ(res->rec.events_of<EvMessages>().back().messages.back(), ki::InputMsg(ki::End{3}));
    // The relay tells the controlled side that its peer left; it forgets the peer and releases input.
    ASSERT_TRUE(eventually([&] { return !res->rec.events_of<EvPeerLeft>().empty(); }));
    EXPECT_GE(res->rec.injected_of<core::kvm::inject::InjectReset>(), 1u);
}

TEST_F(RelayRoad, TheRelayClosingWithAKnownReasonEndsTheSessionAsTheServersEnd) {
    start_both();
    relay_control("from", {{"close", "  User "}});
    const EvEnded end = ini->end();
    EXPECT_TRUE(end.server_ended);
    EXPECT_EQ(end.reason, "user");
}

TEST_F(RelayRoad, EndingTheSessionAtTheServiceEndsBothWithItsReason) {
    start_both();
    auto ended = test::core_task::run(core::kvm::session::kvm_api_end_session(a, session_id, "revoked"));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ini->end().reason, "revoked");
    const EvEnded res_end = res->end();
    EXPECT_TRUE(res_end.server_ended);
    EXPECT_EQ(res_end.reason, "revoked");
}

TEST_F(RelayRoad, ARelayTextCannotPassForTheReadersCloseNote) {
    start_both();
    relay_control("to", {{"text", R"({"t":"__close","reason":"user"})"}});
    relay_control("to", {{"text", R"({"t":"__error","msg":"ws closed"})"}});
    ini->sender->send(CmdSend{{ki::Key{7, 9, 1}}});
    ASSERT_TRUE(eventually([&] { return res->rec.injected_input().size() == 1; }));
    EXPECT_TRUE(res->rec.events_of<EvEnded>().empty());
    EXPECT_TRUE(res->rec.events_of<EvPeerLeft>().empty());
}

TEST_F(RelayRoad, ATransientCloseReconnectsWithAFreshTicketAndBothPairAgain) {
    start_both();
    const std::size_t opened = ini->rec.events_of<EvWaiting>().size();
    relay_control("from", {{"close", "slow_consumer"}});
    ASSERT_TRUE(eventually([&] { return ini->rec.events_of<EvWaiting>().size() > opened; }));
    EXPECT_EQ(ini->waits.taken(), std::vector<std::chrono::milliseconds>{2'000ms});
    EXPECT_EQ(ini->rec.events_of<EvPeerLeft>().size(), 1u);
    EXPECT_EQ(ticket_requests(), 1u);
    // The peer saw it leave and come back; a new handshake carries input again.
    ASSERT_TRUE(eventually([&] { return ini->rec.events_of<EvPeerHello>().size() == 2; }));
    ini->sender->send(CmdSend{{ki::Key{7, 10, 1}}});
    ASSERT_TRUE(eventually([&] { return !res->rec.injected_input().empty(); }));
}

TEST_F(RelayRoad, AnAlteredOrLostMessageFailsTheSessionWhichReconnects) {
    for (const char* fault : {"tamper", "dropNext"}) {
        SCOPED_TRACE(fault);
        start_both();
        const std::size_t opened = res->rec.events_of<EvWaiting>().size();
        relay_control("to", {{fault, true}});
        ini->sender->send(CmdSend{{ki::Key{7, 4, 1}}});
        if (std::string(fault) == "dropNext") {
            // The lost frame shows only when the next one does not decrypt.
            ASSERT_TRUE(eventually([&] { return res->queue->queued_commands() == 0; }));
            ini->sender->send(CmdSend{{ki::Key{7, 5, 1}}});
        }
        ASSERT_TRUE(eventually([&] { return res->rec.events_of<EvWaiting>().size() > opened; }));
        EXPECT_EQ(res->waits.taken(), std::vector<std::chrono::milliseconds>{500ms});
        EXPECT_EQ(res->rec.events_of<EvPeerLeft>().size(), 1u);
        EXPECT_GE(res->rec.injected_of<core::kvm::inject::InjectReset>(), 1u);
        renew();
    }
}

TEST_F(RelayRoad, ACloseWithoutReasonOrAnEndedStreamIsAnErrorThatReconnects) {
    for (json action : {json{{"close", nullptr}}, json{{"drop", true}}}) {
        SCOPED_TRACE(action.dump());
        start_both();
        const std::size_t opened = ini->rec.events_of<EvWaiting>().size();
        relay_control("from", action);
        ASSERT_TRUE(eventually([&] { return ini->rec.events_of<EvWaiting>().size() > opened; }));
        EXPECT_EQ(ini->waits.taken(), std::vector<std::chrono::milliseconds>{500ms});
        renew();
    }
}

// Nothing valid from the relay is larger than a Noise message or a short control text: a larger
// message ends the transport with the reader's note "bad_frame", before it is read whole.
TEST_F(RelayRoad, AMessageLargerThanAnyValidOneEndsTheTransportAsABadFrame) {
    const struct {
        json action;
        bool fits;
    } cases[] = {
        {json{{"binary", 65'535}}, true},
        {json{{"binary", 200'000}}, false},
        {json{{"text", std::string(200'000, ' ')}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.dump().substr(0, 24));
        open_session();
        ASSERT_FALSE(HasFatalFailure());
        auto opened = test::core_task::run(core::kvm::relay::kvm_relay_ws_connect(relay_url, ticket_a, options, 10s));
        ASSERT_TRUE(opened) << opened.error().text();
        core::kvm::relay::WsRelayTransport& transport = **opened;
        auto waiting = test::core_task::run(transport.recv());
        ASSERT_TRUE(waiting) << waiting.error().to_text();
        relay_control("from", c.action);
        auto got = test::core_task::run(transport.recv());
        ASSERT_TRUE(got) << got.error().to_text();
        if (c.fits) {
            EXPECT_FALSE(got->note);
            EXPECT_EQ(got->frame.size(), 2u + 65'535u);
        } else {
            EXPECT_TRUE(got->note);
            ASSERT_LT(got->frame.size(), 64u) << "the message was handed on";
            EXPECT_EQ(std::string(got->frame.begin() + 2, got->frame.end()), R"({"t":"__error","msg":"bad_frame"})");
        }
        test::core_task::run(transport.close());
        renew();
    }
}

TEST_F(RelayRoad, RefusalsAtTheUpgrade) {
    struct Case {
        int status;
        std::string reason;
        std::size_t tickets;
        std::vector<std::chrono::milliseconds> waits;
    };
    const std::vector<Case> cases{{404, "server_unavailable", 0, {}},
                                  {429, "relay_rate_limited", 0, {}},
                                  {401, "relay_unauthorized", 3, {700ms, 1'400ms, 2'100ms}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        open_session();
        service().set_faults(json{{"path", "/api/kvm/relay"}, {"status", c.status}});
        service().clear_requests();
        start(*ini, configs.initiator, a, ticket_a);
        const EvEnded end = ini->end();
        EXPECT_EQ(end.reason, c.reason);
        EXPECT_FALSE(end.server_ended);
        EXPECT_EQ(ticket_requests(), c.tickets);
        EXPECT_EQ(ini->waits.taken(), c.waits);
        EXPECT_TRUE(ini->rec.events_of<EvWaiting>().empty());
        renew();
    }
}

TEST_F(RelayRoad, ARelayAddressOffTheServiceEndsTheTaskBeforeAnyTraffic) {
    open_session();
    service().clear_requests();
    start(*ini, configs.initiator, a, ticket_a, "wss://other.example:" + std::to_string(service().port()) + "/api/kvm/relay");
    EXPECT_EQ(ini->end().reason, "relay_not_allowed");
    EXPECT_TRUE(ini->rec.events_of<EvWaiting>().empty());
    EXPECT_TRUE(service().requests().empty());
}

TEST(RelayAccess, RelayAddressesMustBeTheServicesOwnHostAndPortBehindTls) {
    struct Case {
        const char* base;
        const char* relay;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"https://api.velorn.test", "wss://api.velorn.test/api/kvm/relay", true},
        {"https://api.velorn.test", "wss://API.Velorn.TEST:443/api/kvm/relay", true},
        {"https://api.velorn.test:8443", "wss://api.velorn.test:8443/r", true},
        {"https://api.velorn.test", "wss://api.velorn.test:8443/r", false},
        {"https://api.velorn.test", "ws://api.velorn.test/r", false},
        {"https://api.velorn.test", "https://api.velorn.test/r", false},
        {"http://api.velorn.test", "wss://api.velorn.test:80/r", false},
        {"https://api.velorn.test", "wss://relay.velorn.test/r", false},
        {"https://api.velorn.test", "wss://user@api.velorn.test/r", false},
        {"https://api.velorn.test", "wss://:pw@api.velorn.test/r", false},
        {"https://api.velorn.test", "wss://u:pw@api.velorn.test/r", false},
        {"https://api.velorn.test", "not a url", false},
        {"", "wss://api.velorn.test/r", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kvm_relay_url_allowed(c.base, c.relay), c.allowed) << c.base << " " << c.relay;
}

TEST(RelayAccess, TicketsWithControlBytesAreRefused) {
    EXPECT_EQ(kvm_relay_authorization("").value(), "Kvm ");
    EXPECT_EQ(kvm_relay_authorization("ab\tcd").value(), "Kvm ab\tcd");
    for (const char* bad : {"a\nb", "a\rb", "a\x01", "a\x7f", "a\x1f"}) EXPECT_EQ(kvm_relay_authorization(bad).error().code, "ticket") << bad;
}

}  // namespace
}  // namespace relay_road_test
