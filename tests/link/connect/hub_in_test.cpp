// The hub's events as link_signal_in takes them: bad input refused with the system's texts, signals
// applied, kept until their session registers and checked then, acceptances and ends handed to the
// waiting connect, and what a failed signal delivery closes.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <tuple>
#include <utility>

#include "core/src/link/service/link_service.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "core/src/link/tunnel/entry.hpp"
#include "tests/support/connect_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::link::connect::testing {
namespace hub_in_test {

using nlohmann::json;

std::shared_ptr<SessionRegistry> bare_registry(const Clock* clock = nullptr,
                                               std::chrono::milliseconds drop_log_interval = std::chrono::minutes(1)) {
    ConnectEnv env;
    if (clock) env.clock = clock;
    env.timings.early_drop_log_interval = drop_log_interval;
    return std::make_shared<SessionRegistry>(std::move(env));
}

Result<void> hub(const std::shared_ptr<SessionRegistry>& r, std::string event, json payload) {
    return run(link_signal_in(r, {std::move(event), std::move(payload)}));
}

json offer(std::size_t sdp_len = 10) { return {{"t", "offer"}, {"sdp", std::string(sdp_len, 'v')}}; }

struct BadInput {
    std::string name;
    std::string event;
    json payload;
    std::string error;
};

TEST(HubIn, BadInputIsRefusedWithItsText) {
    auto r = bare_registry();
    r->insert(std::make_shared<FakeSession>("s-1", 42));
    // The compact text of {"t":"offer","sdp":"..."} is 22 bytes plus the SDP.
    const std::vector<BadInput> cases = {
        {"float device id", "LinkSignal", {{"sessionId", "s-1"}, {"fromDeviceId", 42.0}, {"payload", offer()}},
         "bad_payload: invalid type: floating point `42.0`, expected i64"},
        {"misspelt event", "LinkSignall", json::object(), "unknown_event: LinkSignall"},
        {"long event name", std::string(60, 'E'), json::object(), "unknown_event: " + std::string(40, 'E')},
        {"oversized signal", "LinkSignal",
         {{"sessionId", "s-1"}, {"fromDeviceId", 42}, {"payload", offer(16'385 - 22)}}, "bad_signal"},
        {"oversized early signal", "LinkSignal",
         {{"sessionId", "s-9"}, {"fromDeviceId", 42}, {"payload", offer(16'385 - 22)}}, "bad_signal"},
        {"not a signal", "LinkSignal", {{"sessionId", "s-1"}, {"fromDeviceId", 42}, {"payload", {{"t", "x"}}}},
         "bad_signal"},
        {"member not in the session", "LinkSignal", {{"sessionId", "s-1"}, {"fromDeviceId", 7}, {"payload", offer()}},
         "not_member"},
        {"missing member", "LinkSessionEnded", {{"sessionId", "s-1"}}, "bad_payload: missing field `reason`"},
        {"channel request port", "LinkChannelRequest",
         {{"sessionId", "s-1"}, {"kind", "screen"}, {"fromDeviceId", 42}, {"port", 70000}},
         "bad_payload: invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        auto result = hub(r, c.event, c.payload);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().text(), c.error) << c.name;
    }
    auto s = std::dynamic_pointer_cast<FakeSession>(r->session_for(42));
    EXPECT_TRUE(s->applied().empty());
    EXPECT_EQ(r->early_signal_ids(), 0u);

    // Exactly 16,384 bytes passes.
    EXPECT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-1"}, {"fromDeviceId", 42}, {"payload", offer(16'384 - 22)}}));
    EXPECT_EQ(s->applied().size(), 1u);
}

TEST(HubIn, NoRegistryIsNotReady) {
    auto result = run(link_signal_in(nullptr, {"LinkSessionAccepted", {{"sessionId", "x"}}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "not_ready");
}

TEST(HubIn, EarlySignalsAreKeptWithTheirSenderAndCheckedOnReplay) {
    auto r = bare_registry();
    ASSERT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-2"}, {"fromDeviceId", 42}, {"payload", offer()}}));
    ASSERT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-2"}, {"fromDeviceId", 7}, {"payload", offer(3)}}));
    ASSERT_TRUE(hub(r, "LinkSignal",
                    {{"sessionId", "s-2"}, {"fromDeviceId", 42}, {"payload", {{"t", "candidate"}, {"candidate", "c"}}}}));
    auto s = std::make_shared<FakeSession>("s-2", 42);
    r->insert(s);
    for (int i = 0; i < 500 && s->applied().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto applied = s->applied();
    ASSERT_EQ(applied.size(), 2u);  // the one from device 7 is dropped
    EXPECT_TRUE(std::holds_alternative<signal::SigOffer>(applied[0]));
    EXPECT_EQ(std::get<signal::SigOffer>(applied[0]).sdp.size(), 10u);
    EXPECT_TRUE(std::holds_alternative<signal::SigIce>(applied[1]));
    EXPECT_EQ(r->early_signal_ids(), 0u);
}

// A sender can make drops without end (new ids, signals past an id's 64): a few lines a minute tell
// them, and the next drop after the minute tells how many more there were.
TEST(HubIn, RepeatableEarlyDropsAreLoggedInBursts) {
    test::capture_log();
    const std::size_t before = test::logged_text().size();
    test::TestClock clock;
    boost::asio::io_context io;
    auto r = bare_registry(&clock, std::chrono::milliseconds(20));
    const auto lines_and_told = [&] {
        const std::string text = test::logged_text().substr(before);
        const std::size_t lines = test::count_in(text, "yer açmak üzere atıldı") + test::count_in(text, "sinyal sınırı doldu");
        const std::string prefix = "link erken sinyal: ";
        const std::string more = " atma daha oldu";
        std::size_t told = 0;
        for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size()) {
            const std::size_t digits = at + prefix.size();
            std::size_t end = digits;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end > digits && text.compare(end, more.size(), more) == 0) told += std::stoul(text.substr(digits, end - digits));
        }
        return std::pair{lines, told};
    };
    std::size_t drops = 0;
    for (int i = 0; i < 200; ++i) drops += r->store_early_signal("id-" + std::to_string(i), 42, signal::SigOffer{"x"}, io.get_executor()).evicted ? 1 : 0;
    for (int i = 1; i < 64; ++i) ASSERT_TRUE(r->store_early_signal("id-199", 42, signal::SigOffer{"x"}, io.get_executor()).kept);
    for (int i = 0; i < 200; ++i) drops += r->store_early_signal("id-199", 42, signal::SigOffer{"x"}, io.get_executor()).kept ? 0 : 1;
    ASSERT_EQ(drops, 184u + 200u);
    // The burst stops: its count is said when the interval ends (run returns once the timer has).
    io.run();
    auto [lines, told] = lines_and_told();
    EXPECT_LE(lines, 10u) << "a few lines, not one a drop";
    EXPECT_EQ(lines + told, drops);

    clock.advance(std::chrono::minutes(1));  // every id expires too
    for (int i = 0; i <= 16; ++i) drops += r->store_early_signal("late-" + std::to_string(i), 42, signal::SigOffer{"x"}, io.get_executor()).evicted ? 1 : 0;
    ASSERT_EQ(drops, 184u + 200u + 1u);
    std::tie(lines, told) = lines_and_told();
    EXPECT_EQ(lines + told, drops) << test::logged_text().substr(before);
}

TEST(HubIn, EarlyTablesAreBoundedAndDrain) {
    test::TestClock clock;
    boost::asio::io_context io;
    auto r = bare_registry(&clock);
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(r->store_early_signal("id-" + std::to_string(i), 42, signal::SigOffer{"x"}, io.get_executor()).kept);
    // A 17th id takes the place of the oldest.
    auto seventeenth = r->store_early_signal("id-16", 42, signal::SigOffer{"x"}, io.get_executor());
    EXPECT_TRUE(seventeenth.kept);
    EXPECT_EQ(seventeenth.evicted.value_or("none"), "id-0");
    EXPECT_EQ(r->early_signal_ids(), 16u);
    for (int i = 1; i < 64; ++i) ASSERT_TRUE(r->store_early_signal("id-1", 42, signal::SigOffer{"x"}, io.get_executor()).kept);
    EXPECT_FALSE(r->store_early_signal("id-1", 42, signal::SigOffer{"x"}, io.get_executor()).kept);  // the 65th

    // An ended session's signals go at once; the others after 60 s, so later ids are kept again.
    ASSERT_TRUE(hub(r, "LinkSessionEnded", {{"sessionId", "id-3"}, {"reason", "timeout"}}));
    EXPECT_EQ(r->early_signal_ids(), 15u);
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(r->early_signal_ids(), 15u);
    EXPECT_TRUE(r->store_early_signal("id-17", 42, signal::SigOffer{"x"}, io.get_executor()).kept);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(r->store_early_signal("id-18", 42, signal::SigOffer{"x"}, io.get_executor()).kept);
    EXPECT_EQ(r->early_signal_ids(), 2u);

    for (int i = 0; i < 32; ++i) ASSERT_TRUE(r->remember_early_accept("a-" + std::to_string(i)));
    EXPECT_FALSE(r->remember_early_accept("a-32"));
    ASSERT_TRUE(hub(r, "LinkSessionAccepted", {{"sessionId", "a-33"}}));  // dropped, still success
    EXPECT_FALSE(r->take_early_accept("a-33"));
    clock.advance(std::chrono::seconds(60));
    EXPECT_FALSE(r->take_early_accept("a-0"));
    EXPECT_TRUE(r->remember_early_accept("a-32"));
    EXPECT_TRUE(r->take_early_accept("a-32"));
}

// Ids nobody will use fill the table; a genuine early offer still gets in and reaches its session
// once it registers. Ids from a device this side is connecting with go last.
TEST(HubIn, AGenuineEarlyOfferTakesThePlaceOfAnAbandonedId) {
    test::TestClock clock;
    auto r = bare_registry(&clock);
    auto accepting = r->try_connecting(42);  // an accept from 42 is under way
    ASSERT_TRUE(accepting);
    ASSERT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-early"}, {"fromDeviceId", 42}, {"payload", offer(4)}}));
    for (int i = 0; i < 15; ++i) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(hub(r, "LinkSignal",
                        {{"sessionId", "junk-" + std::to_string(i)}, {"fromDeviceId", 9}, {"payload", offer()}}));
    }
    ASSERT_EQ(r->early_signal_ids(), 16u);

    ASSERT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-real"}, {"fromDeviceId", 42}, {"payload", offer(5)}}));
    EXPECT_EQ(r->early_signal_ids(), 16u);
    for (const auto& [id, sdp] : std::vector<std::pair<std::string, std::size_t>>{{"s-real", 5}, {"s-early", 4}}) {
        auto s = std::make_shared<FakeSession>(id, 42);
        r->insert(s);
        ASSERT_TRUE(test::core_task::eventually([&] { return !s->applied().empty(); })) << id;
        ASSERT_TRUE(std::holds_alternative<signal::SigOffer>(s->applied()[0]));
        EXPECT_EQ(std::get<signal::SigOffer>(s->applied()[0]).sdp.size(), sdp) << id;
    }
    // The first junk id made room; the others are still there.
    EXPECT_TRUE(r->take_early_signals("junk-0").empty());
    EXPECT_EQ(r->take_early_signals("junk-1").size(), 1u);
}

TEST(HubIn, AcceptedAndEndedAnswerTheWaiter) {
    auto r = bare_registry();
    auto accepted = r->add_accept_waiter("s-3");
    ASSERT_TRUE(hub(r, "LinkSessionAccepted", {{"sessionId", "s-3"}}));
    auto a = accepted.join();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_value());

    auto ended = r->add_accept_waiter("s-4");
    ASSERT_TRUE(hub(r, "LinkSessionEnded", {{"sessionId", "s-4"}, {"reason", "restart"}}));
    auto e = ended.join();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value_or("none"), "restart");

    // A second waiter for one id ends the first unanswered.
    auto first = r->add_accept_waiter("s-5");
    auto second = r->add_accept_waiter("s-5");
    EXPECT_FALSE(first.join());
    r->remove_accept_waiter("s-5");
    EXPECT_FALSE(second.join());
}

TEST(HubIn, EndedClosesOnlyTheSessionItNames) {
    auto r = bare_registry();
    auto s = std::make_shared<FakeSession>("s-new", 42);
    r->insert(std::make_shared<FakeSession>("s-old", 42));
    r->insert(s);
    ASSERT_TRUE(hub(r, "LinkSessionEnded", {{"sessionId", "s-old"}, {"reason", "revoked"}}));
    EXPECT_TRUE(s->closes().empty());
    ASSERT_TRUE(hub(r, "LinkSessionEnded", {{"sessionId", "s-new"}, {"reason", "key_changed"}}));
    ASSERT_EQ(s->closes().size(), 1u);
    EXPECT_EQ(s->closes()[0].kind, CloseCause::Kind::SessionEnded);
    EXPECT_EQ(s->closes()[0].text, "key_changed");
}

// The service ends a device's session as revoked or for a changed key: with the application's
// environment, the device leaves the LAN allow list and its port tunnels go at once, not at the next
// device list.
TEST(HubIn, ARevokedOrRekeyedDeviceLosesItsLanEntryAndTunnelsAtOnce) {
    velorn::test::TempDir folder;
    service::link_service_start(folder.path());
    auto peers = service::lan_peers();
    ASSERT_TRUE(peers);
    auto tunnels = tunnel::tunnel_state();
    auto r = std::make_shared<SessionRegistry>(connect_env_default());
    ctx::Key32 key{};
    key.fill(6);
    const std::pair<const char*, std::int64_t> cases[] = {{"revoked", 61}, {"key_changed", 62}};
    for (const auto& [reason, device] : cases) {
        SCOPED_TRACE(reason);
        ASSERT_TRUE(peers->touch(device, key, "dev", "linux"));
        auto entry = std::make_shared<tunnel::TunnelEntry>();
        entry->device_id = device;
        const auto id = tunnels->tunnel_insert(std::move(entry));
        const std::string session = "s-" + std::to_string(device);
        r->insert(std::make_shared<FakeSession>(session, device));
        ASSERT_TRUE(hub(r, "LinkSessionEnded", {{"sessionId", session}, {"reason", reason}}));
        const auto has_tunnel = [&] {
            for (const auto& t : tunnels->tunnels())
                if (t->id == id) return true;
            return false;
        };
        EXPECT_TRUE(test::core_task::eventually([&] { return !peers->lookup(device); })) << "the LAN entry goes";
        EXPECT_TRUE(test::core_task::eventually([&] { return !has_tunnel(); })) << "the tunnel goes";
    }
}

TEST(HubIn, SignalFailedClosesOnlyASessionStillConnecting) {
    auto r = bare_registry();
    auto connecting = std::make_shared<FakeSession>("s-c", 42, SessionState::Ice);
    auto ready = std::make_shared<FakeSession>("s-r", 43, SessionState::Ready);
    r->insert(connecting);
    r->insert(ready);
    ASSERT_TRUE(hub(r, "LinkSignalFailed", {{"sessionId", "s-c"}, {"error", "peer_offline"}}));
    ASSERT_TRUE(hub(r, "LinkSignalFailed", {{"sessionId", "s-c"}, {"error", "the session has ended"}}));
    ASSERT_TRUE(hub(r, "LinkSignalFailed", {{"sessionId", "s-r"}, {"error", "ended"}}));
    ASSERT_TRUE(hub(r, "LinkSignalFailed", nullptr));
    EXPECT_TRUE(connecting->closes().empty());  // codes are compared exactly
    EXPECT_TRUE(ready->closes().empty());
    ASSERT_TRUE(hub(r, "LinkSignalFailed", {{"sessionId", "s-c"}, {"error", "ended"}}));
    ASSERT_EQ(connecting->closes().size(), 1u);
    EXPECT_EQ(connecting->closes()[0].text, "ended");
}

// Late traffic of a replaced session (its id still known until it removes itself) leaves the device's
// newer session, still connecting, alone: neither the service's word that a signal found it ended nor
// a signal of its own reaches the newer one.
TEST(HubIn, LateEventsOfAReplacedSessionLeaveTheNewerOne) {
    auto r = bare_registry();
    auto old = std::make_shared<FakeSession>("s-old", 42, SessionState::Ice);
    auto fresh = std::make_shared<FakeSession>("s-new", 42, SessionState::Ice);
    r->insert(old);
    r->insert(fresh);
    ASSERT_EQ(r->device_of("s-old"), 42);
    ASSERT_TRUE(hub(r, "LinkSignalFailed", {{"sessionId", "s-old"}, {"error", "ended"}}));
    ASSERT_TRUE(hub(r, "LinkSignal", {{"sessionId", "s-old"},
                                      {"fromDeviceId", 42},
                                      {"payload", {{"t", "answer"}, {"sdp", "v=0"}}}}));
    EXPECT_TRUE(fresh->closes().empty());
    EXPECT_TRUE(fresh->applied().empty());
}

TEST(HubIn, ReplacingASessionClosesTheOlderOne) {
    auto r = bare_registry();
    auto first = std::make_shared<FakeSession>("s-1", 42);
    auto old = std::make_shared<FakeSession>("s-1", 42);
    r->insert(first);
    r->insert(old);  // same id: nothing closed
    r->insert(std::make_shared<FakeSession>("s-2", 42));
    for (int i = 0; i < 500 && old->closes().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(old->closes().size(), 1u);
    EXPECT_EQ(old->closes()[0].kind, CloseCause::Kind::Local);
    EXPECT_TRUE(first->closes().empty());
    r->remove(42, "s-1");  // the older one leaving does not disturb the newer one
    EXPECT_EQ(r->session_for(42)->session_id(), "s-2");
    EXPECT_EQ(r->device_of("s-2"), 42);
}

TEST(HubIn, UnattendedNoticesAndNudgesChangeNothing) {
    auto r = bare_registry();
    EXPECT_TRUE(hub(r, "LinkUnattendedRevoked", 5));
    EXPECT_TRUE(hub(r, "LinkUnattendedConnected", nullptr));
    EXPECT_TRUE(hub(r, "LinkCapsNudge", {{"fromDeviceId", 42}, {"feature", "screen"}, {"reasonCode", "x"}}));
}

}  // namespace hub_in_test
}  // namespace velorn::core::link::connect::testing
