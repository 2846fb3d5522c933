// Two devices in one process, each with its own registry and WebRTC engine, connected through the
// stand-in service on loopback: the test plays the hub (the service's queued events and the signals
// each side sends out).

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/hub_in.hpp"
#include "core/src/link/connect/live/bulk_host.hpp"
#include "core/src/link/connect/live/rtc_session.hpp"
#include "core/src/link/lan/direct.hpp"
#include "tests/support/temp_home.hpp"
#include "core/src/link/bulk/bulk_line.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/connect/live/session_start.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/negotiation.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "core/src/net/trust.hpp"
#include "tests/support/connect_fixture.hpp"
#include "tests/link/rtc/turn_server.hpp"

namespace velorn::core::link::connect::testing {
namespace live_test {

using nlohmann::json;

// Every `link:session` status, by session id, in order (listeners are process-wide).
struct StatusLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::vector<session::SessionStatus>> by_session;

    static StatusLog& get() {
        static StatusLog* log = [] {
            auto* l = new StatusLog;
            session::link_add_session_listener(std::make_shared<const session::SessionListener>(
                                                   [l](const session::SessionStatus& s) {
                                                       {
                                                           std::lock_guard lock(l->mutex);
                                                           l->by_session[s.session_id].push_back(s);
                                                       }
                                                       l->cv.notify_all();
                                                   }))
                .keep();  // the log lives as long as the process
            return l;
        }();
        return *log;
    }
    std::vector<std::uint8_t> states(const std::string& id) {
        std::lock_guard lock(mutex);
        std::vector<std::uint8_t> out;
        for (const auto& s : by_session[id])
            if (out.empty() || out.back() != s.state) out.push_back(s.state);
        return out;
    }
    // The distinct states one side announced, in order (`peer`: that side's peer device).
    std::vector<std::uint8_t> states_of(const std::string& id, std::int64_t peer) {
        std::lock_guard lock(mutex);
        std::vector<std::uint8_t> out;
        for (const auto& s : by_session[id])
            if (s.device_id == peer && (out.empty() || out.back() != s.state)) out.push_back(s.state);
        return out;
    }
    // Waits (at most `wait`) until the session reaches `state`.
    bool wait_state(const std::string& id, std::uint8_t state, std::chrono::seconds wait = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, wait, [&] {
            for (const auto& s : by_session[id])
                if (s.state == state) return true;
            return false;
        });
    }
    // As wait_state, for the side whose peer is `peer`.
    bool wait_state_of(const std::string& id, std::int64_t peer, std::uint8_t state,
                       std::chrono::seconds wait = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, wait, [&] {
            for (const auto& s : by_session[id])
                if (s.device_id == peer && s.state == state) return true;
            return false;
        });
    }
    std::optional<session::SessionStatus> last(const std::string& id) {
        std::lock_guard lock(mutex);
        auto& v = by_session[id];
        if (v.empty()) return std::nullopt;
        return v.back();
    }
};

class LiveTest : public ConnectTest {
  protected:
    struct Hub;

    // Sends each signal to the other device as the hub would, unless the test drops it.
    class HubSink final : public signal::SignalSink {
      public:
        HubSink(LiveTest* test, std::int64_t from) : m_test(test), m_from(from) {}
        chan::ChanResult<void> send(std::string_view session_id, const signal::Sig& sig) override {
            if (m_test->drop_candidates && std::holds_alternative<signal::SigIce>(sig)) return {};
            if (m_test->drop_offers && std::holds_alternative<signal::SigOffer>(sig)) return {};
            auto to = m_test->other(m_from);
            if (!to) return chan::chan_fail(chan::ChanError::closed());
            json payload = json::parse(signal::sig_to_json(sig).dump());
            ctx::core_spawn(deliver(to->registry, std::string(session_id), m_from, std::move(payload)));
            return {};
        }

      private:
        static boost::asio::awaitable<void> deliver(std::shared_ptr<SessionRegistry> r, std::string id, std::int64_t from,
                                                    json payload) {
            session::HubIn message{"LinkSignal", json::object()};
            message.payload["sessionId"] = id;
            message.payload["fromDeviceId"] = from;
            message.payload["payload"] = std::move(payload);
            auto done = co_await link_signal_in(r, std::move(message));
            (void)done;
        }
        LiveTest* m_test;
        std::int64_t m_from;
    };

    void SetUp() override {
        ConnectTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        StatusLog::get();
        rtc::EngineOptions options{rtc::Networks::LoopbackOnly, {}};
        for (auto* engine : {&m_engine_a, &m_engine_b}) {
            auto started = rtc::Engine::start(options);
            if (!started) GTEST_SKIP() << "no WebRTC engine: " << started.error().text();
            *engine = std::move(*started);
        }
        auto ca = net::ExtraCa::load(service().ca_file());
        ASSERT_TRUE(ca);
        m_relay_options.extra_ca = *ca;
        m_relay_options.resolve = {service().curl_resolve_entry()};
    }

    void TearDown() override {
        for (auto& [id, d] : m_devices)
            if (d->registry)
                for (auto& s : d->registry->take_all()) s->stop_now();
        // Every session's driver ends before the engines stop and the case's stand-in goes away.
        std::vector<std::shared_ptr<RtcSession>> started;
        {
            std::lock_guard lock(m_started_mutex);
            started.swap(m_started);
        }
        for (auto& s : started) {
            s->stop_now();
            auto driven = s->driven.get();
            for (int i = 0; i < 2'000 && driven.valid() && !driven.is_ready(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(!driven.valid() || driven.is_ready()) << "driver of " << s->session_id() << " still runs";
        }
        if (m_engine_a) m_engine_a->stop();
        if (m_engine_b) m_engine_b->stop();
    }

    std::shared_ptr<TestDevice> live_device(std::int64_t id, rtc::Engine* engine, json extra = json::object()) {
        auto d = device(id, std::move(extra));
        auto env = d->registry->env();
        StarterOptions o;
        o.engine = engine;
        o.signals = [this](std::int64_t local) { return std::make_shared<HubSink>(this, local); };
        o.relay_options = m_relay_options;
        o.timings.noise_stage = std::chrono::milliseconds(noise_stage_ms);
        o.relay_only = relay_only;
        o.timings.relay_connect = std::chrono::milliseconds(5'000);
        o.timings.relay_peer = std::chrono::milliseconds(5'000);
        o.timings.handshake_msg = handshake_msg;
        o.timings.tick = tick;
        // Sessions are kept here as they start, so that the case's end can wait for their drivers.
        env.start_session = [this, starter = session_starter(o)](std::shared_ptr<SessionRegistry> registry,
                                                                StartRequest request) {
            return start_kept(starter, std::move(registry), std::move(request));
        };
        d->registry = std::make_shared<SessionRegistry>(std::move(env));
        return d;
    }

    using Starter = decltype(ConnectEnv::start_session);
    boost::asio::awaitable<Result<void>> start_kept(Starter starter, std::shared_ptr<SessionRegistry> registry,
                                                    StartRequest request) {
        const auto peer = request.info.peer_device_id;
        auto started = starter(registry, std::move(request));
        auto outcome = co_await std::move(started);
        if (auto s = std::dynamic_pointer_cast<RtcSession>(registry->session_for(peer))) {
            std::lock_guard lock(m_started_mutex);
            m_started.push_back(std::move(s));
        }
        co_return outcome;
    }

    std::shared_ptr<TestDevice> other(std::int64_t from) {
        for (auto& [id, d] : m_devices)
            if (id != from) return d;
        return nullptr;
    }

    // Connects 17 to 42, playing the hub until the connect returns; the session id.
    std::string connect_pair(std::shared_ptr<TestDevice> a, std::shared_ptr<TestDevice> b) {
        auto connect = ctx::core_spawn(link_connect_device(a->registry, b->id));
        for (int i = 0; i < 200 && !connect.is_ready(); ++i) {
            pump_hub();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        auto outcome = connect.join();
        EXPECT_TRUE(outcome && *outcome) << (outcome && !*outcome ? outcome->error().text() : "");
        auto s = a->registry->session_for(b->id);
        return s ? s->session_id() : std::string();
    }

    std::unique_ptr<rtc::Engine> m_engine_a, m_engine_b;
    signal::RelayOptions m_relay_options;
    std::atomic<bool> drop_candidates{false};
    std::atomic<bool> drop_offers{false};
    int noise_stage_ms = 10'000;
    bool relay_only = false;
    std::chrono::milliseconds tick{5'000};
    std::chrono::milliseconds handshake_msg{10'000};
    std::mutex m_started_mutex;
    std::vector<std::shared_ptr<RtcSession>> m_started;
};

TEST_F(LiveTest, TwoDevicesReachReadyOverAHostPath) {
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto& log = StatusLog::get();
    ASSERT_TRUE(log.wait_state(id, 4));
    auto sa = a->registry->session_for(42);
    auto sb = b->registry->session_for(17);
    ASSERT_TRUE(sa && sb);
    for (int i = 0; i < 200 && sb->state() != SessionState::Ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sa->state(), SessionState::Ready);
    EXPECT_EQ(sb->state(), SessionState::Ready);
    // Each side on its way: signaling, ice, dtls, noise_ctl, ready.
    const std::vector<std::uint8_t> expected = {0, 1, 2, 3, 4};
    EXPECT_EQ(log.states_of(id, 42), expected);
    EXPECT_EQ(log.states_of(id, 17), expected);
    auto ha = sa->link_handle();
    EXPECT_EQ(ha->path(), noise_tcp::PathCode::Host);
    EXPECT_EQ(sb->link_handle()->path(), noise_tcp::PathCode::Host);
}

// A session over a direct pair proves the peer's key from its address: the LAN-direct service
// trusts that address for the device from then on (its handshake places and its candidates).
TEST_F(LiveTest, ASessionOnAHostPairVouchesForThePeersAddressToTheLanService) {
    velorn::test::TempHome home;
    std::filesystem::create_directories(home.root() / "lan");
    ctx::Key32 key{};
    key.fill(5);
    std::ofstream(home.root() / "lan" / "link_lan.json")
        << R"({"devices":{"17":{"pk":")" << grants::key_text(key) << R"(","name":"a","platform":"linux","at":1},)"
        << R"("42":{"pk":")" << grants::key_text(key) << R"(","name":"b","platform":"linux","at":1}}})";
    auto peers = std::make_shared<lan::LanPeers>();
    peers->load(home.root() / "lan");
    struct NoSessions final : lan::LanSessionHost {
        bool session_live(std::int64_t) override { return false; }
        bool session_open(lan::LanSessionStart) override { return true; }
    };
    auto lan_state = std::make_shared<lan::LanDirectState>(peers, std::make_shared<NoSessions>());
    lan::lan_direct_publish(lan_state);
    if (lan::lan_direct_state() != lan_state) GTEST_SKIP() << "another LAN-direct service runs in this process";
    for (const char* loopback : {"127.0.0.1", "::1"})
        ASSERT_FALSE(lan_state->known_caller(boost::asio::ip::make_address(loopback))) << loopback;

    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(StatusLog::get().wait_state(id, 4));
    auto session = std::dynamic_pointer_cast<RtcSession>(a->registry->session_for(42));
    ASSERT_TRUE(session);
    const auto pair = session->host_pair.get();
    ASSERT_TRUE(pair && pair->remote) << "a direct pair";
    EXPECT_TRUE(test::core_task::eventually([&] { return lan_state->known_caller(pair->remote->ip); }))
        << pair->remote->ip.to_string();
}

TEST_F(LiveTest, ASessionOnAHostPairMovesToALanBulkLine) {
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    // Both devices' sessions answer the bulk line (loopback counts as LAN here); the bulk channel
    // service accepts for the device whose session has a host pair.
    bulk::bulk_set_host(bulk_line_host([a, b] { return std::vector{a->registry, b->registry}; }, true));
    session::link_context()->register_service(bulk::bulk_channel_service());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto sa = a->registry->session_for(42);
    ASSERT_TRUE(sa);
    std::shared_ptr<LiveSession> sb;
    for (int i = 0; i < 500 && !(sb = b->registry->session_for(17)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(sb);
    bool both = false;
    for (int i = 0; i < 1'000 && !both; ++i) {
        both = sa->link_handle()->path() == noise_tcp::PathCode::Bulk && sb->link_handle()->path() == noise_tcp::PathCode::Bulk;
        if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(both) << "paths " << int(sa->link_handle()->path()) << " / " << int(sb->link_handle()->path());
    bulk::bulk_set_host(nullptr);
}

TEST_F(LiveTest, ARelayOnlyPolicyThroughTurnReportsTheRelayPath) {
    std::string why;
    auto turn = test::rtc::TurnServer::start(&why);
    if (!turn) GTEST_SKIP() << why;
    json server = {{"urls", json::array({turn->url()})}, {"username", turn->user()}, {"credential", turn->password()}};
    ASSERT_TRUE(service().call("POST", "/__test/link/ice", json{{"iceServers", json::array({server})}, {"turn", true}}.dump()));
    relay_only = true;
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto sa = a->registry->session_for(42);
    auto sb = b->registry->session_for(17);
    ASSERT_TRUE(sa && sb);
    ASSERT_TRUE(StatusLog::get().wait_state(id, 4));
    for (int i = 0; i < 200 && sb->state() != SessionState::Ready; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sa->state(), SessionState::Ready);
    EXPECT_EQ(sb->state(), SessionState::Ready);
    EXPECT_EQ(sa->link_handle()->path(), noise_tcp::PathCode::Relay);
    EXPECT_EQ(sb->link_handle()->path(), noise_tcp::PathCode::Relay);
    EXPECT_TRUE(logged("POST", "/api/link/sessions/" + id + "/ticket").empty());
}

TEST_F(LiveTest, EveryCandidateDroppedFallsBackToTheRelay) {
    drop_candidates = true;
    noise_stage_ms = 1'500;
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto sa = a->registry->session_for(42);
    auto sb = b->registry->session_for(17);
    ASSERT_TRUE(sa && sb);
    auto& log = StatusLog::get();
    ASSERT_TRUE(log.wait_state(id, 5));
    for (int i = 0; i < 500 && !(sa->link_handle()->path() == noise_tcp::PathCode::Ws &&
                                 sb->link_handle()->path() == noise_tcp::PathCode::Ws);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sa->state(), SessionState::WsFallback);
    EXPECT_EQ(sb->state(), SessionState::WsFallback);
    EXPECT_EQ(sa->link_handle()->path(), noise_tcp::PathCode::Ws);
    EXPECT_EQ(sb->link_handle()->path(), noise_tcp::PathCode::Ws);
    EXPECT_EQ(logged("POST", "/api/link/sessions/" + id + "/ticket").size(), 2u);
    EXPECT_EQ(sa->link_handle()->media_sender(), nullptr);
}

TEST_F(LiveTest, AStoppedSessionOnTheRelayEndsItsRelayConnection) {
    drop_candidates = true;
    noise_stage_ms = 1'500;
    tick = std::chrono::milliseconds(120'000);  // no keep-alive from the peer wakes a waiting reader
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto sa = a->registry->session_for(42);
    auto sb = b->registry->session_for(17);
    ASSERT_TRUE(sa && sb);
    for (int i = 0; i < 500 && !(sa->link_handle()->path() == noise_tcp::PathCode::Ws &&
                                 sb->link_handle()->path() == noise_tcp::PathCode::Ws);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sa->state(), SessionState::WsFallback);
    ASSERT_EQ(sb->state(), SessionState::WsFallback);
    // Whether the stand-in's relay still holds the creating side's WebSocket (a text it ignores goes
    // to it). The exit's stop does not end the session at the service, so only the socket counts.
    const auto connected = [&] {
        auto reply = service().call("POST", "/__test/link/relay-send",
                                    json{{"sessionId", id}, {"side", "a"}, {"text", "{}"}}.dump());
        return reply && reply->status == 204;
    };
    ASSERT_TRUE(connected());

    // The line's reader holds the relay while it waits: the stop must end the connection itself.
    sa->stop_now();
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = !connected();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended);
    // The peer hears it leave and closes its side.
    for (int i = 0; i < 500 && !sb->closing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sb->closing());
}

// A relay whose other end is there and never answers the Noise handshake: the attempt gives up
// after its wait, and its relay connection ends with it, also when the service does not hear the
// session end (its end would have the relay close the connection). The receive that waited for the
// answer held the connection afterwards, for as long as the relay kept it up (the loop's own pings
// did), one more with each such attempt.
TEST_F(LiveTest, ARelayHandshakeNobodyAnswersEndsItsRelayConnection) {
    drop_offers = true;  // the WebRTC road never comes up: 17 turns to the relay
    noise_stage_ms = 1'500;
    handshake_msg = std::chrono::milliseconds(1'500);
    auto a = live_device(17, m_engine_a.get());
    auto b = device(42);  // accepts with a session of the fixture's; the case plays its end of the relay
    auto connect = ctx::core_spawn(link_connect_device(a->registry, 42));
    ASSERT_TRUE(test::core_task::eventually([&] {
        pump_hub();
        return connect.is_ready();
    }));
    ASSERT_EQ(b->starts().size(), 1u);
    const StartRequest accepted = b->starts()[0];
    const std::string id = accepted.info.session_id;
    auto silent = ctx::core_spawn(signal::signal_ws_connect(std::chrono::seconds(20), accepted.connection.relay_url,
                                                            accepted.connection.ticket, m_relay_options))
                      .join();
    ASSERT_TRUE(silent);
    ASSERT_TRUE(*silent) << silent->error().to_text();  // 17's end came: the relay paired them
    service().set_faults({{"path", "/api/link/sessions/*"}, {"method", "DELETE"}, {"status", 503}});
    auto& log = StatusLog::get();
    ASSERT_TRUE(log.wait_state_of(id, 42, static_cast<std::uint8_t>(SessionState::Closed)));
    // Whether the stand-in's relay still holds 17's WebSocket (a text it ignores goes to it).
    const auto connected = [&] {
        auto reply = service().call("POST", "/__test/link/relay-send",
                                    json{{"sessionId", id}, {"side", "a"}, {"text", "{}"}}.dump());
        return reply && reply->status == 204;
    };
    ASSERT_TRUE(test::core_task::eventually([&] { return !connected(); })) << "17's relay connection stayed";
    // The silent end got 17's first handshake message, then hears it leave.
    auto first = ctx::core_spawn((**silent)->recv()).join();
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first) << first->error().to_text();
    auto next = ctx::core_spawn((**silent)->recv()).join();
    ASSERT_TRUE(next);
    ASSERT_FALSE(*next);
    EXPECT_EQ(next->error(), chan::ChanError::closed());
    EXPECT_FALSE(logged("DELETE", "/api/link/sessions/" + id).empty()) << "the session's end was not asked for";
}

TEST_F(LiveTest, AWrongPeerKeyFailsTheNoiseStageAsKeyMismatchWithoutTheRelay) {
    // 42's key as the service shows it to 17 (with a fitting fingerprint) is not the key 42 holds.
    auto stranger = noise::KeyPair::generate();
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get(), {{"servedKey", grants::key_text(stranger.public_key)}});
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    // The session of the side that detects it ends at the service with the reason "key_mismatch".
    std::vector<json> ends;
    for (int i = 0; i < 1'000 && ends.empty(); ++i) {
        for (auto& e : logged("DELETE", "/api/link/sessions/" + id))
            if (e.contains("json") && e["json"].value("reason", "") == "key_mismatch") ends.push_back(e);
        if (ends.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(ends.empty());
    // 17 seals its first handshake message to the key it was shown, so 42 is the side that cannot
    // read it: 42 ends the session and tries no relay (17 only sees its line drop and may).
    EXPECT_EQ(ends[0]["headers"].value("x-sync-device", ""), "42");
    for (const auto& e : logged("POST", "/api/link/sessions/" + id + "/ticket"))
        EXPECT_NE(e["headers"].value("x-sync-device", ""), "42");
}

// The open descriptors of this process: sockets, timers and pipes alike.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Attempts that fail one after another give back what each built: each here fails at the Noise
// stage (42's key as 17 is shown it is not the one 42 holds) after ICE and DTLS came up, with four
// UDP sockets of peer connections and 17's turn to the relay, each with its timers. The first one
// settles what the case keeps open besides; the service client may still keep one connection more
// in its pool afterwards, so what the attempts are held to is less than one descriptor for each.
TEST_F(LiveTest, FailedAttemptsOneAfterAnotherLeaveNoDescriptorsOpen) {
    auto stranger = noise::KeyPair::generate();
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get(), {{"servedKey", grants::key_text(stranger.public_key)}});
    auto& log = StatusLog::get();
    const auto closed = static_cast<std::uint8_t>(SessionState::Closed);
    const auto attempt = [&](int round) {
        const auto id = connect_pair(a, b);
        ASSERT_FALSE(id.empty()) << "round " << round;
        ASSERT_TRUE(log.wait_state_of(id, 17, closed)) << "round " << round << ": 42 kept its session";
        ASSERT_TRUE(log.wait_state_of(id, 42, closed)) << "round " << round << ": 17 kept its session";
        ASSERT_TRUE(test::core_task::eventually([&] {
            return !a->registry->session_for(42) && !b->registry->session_for(17);
        })) << "round " << round;
    };
    attempt(0);
    if (HasFatalFailure()) return;
    const std::size_t before = open_fds();
    constexpr int k_attempts = 5;
    for (int round = 1; round <= k_attempts; ++round) {
        attempt(round);
        if (HasFatalFailure()) return;
    }
    std::size_t after = 0;
    EXPECT_TRUE(test::core_task::eventually([&] {
        after = open_fds();
        return after < before + k_attempts;
    })) << before << " descriptors before " << k_attempts << " failed attempts, " << after << " after";
}

// A peer that renegotiates more screens in than a session can show has those past the bound
// refused; one that keeps at it is closed by the other side as misbehaving.
TEST_F(LiveTest, APeerPushingTracksPastTheBoundIsClosed) {
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    auto& log = StatusLog::get();
    ASSERT_TRUE(log.wait_state_of(id, 17, 4));
    auto sa = std::dynamic_pointer_cast<RtcSession>(a->registry->session_for(42));
    ASSERT_TRUE(sa);
    auto pc = sa->pc.get();
    ASSERT_TRUE(pc);
    // The bound (8 screens) and as many again: the refusals pass the session's allowance.
    for (int i = 0; i < 16; ++i) {
        auto added = ctx::core_spawn(pc->add_track(rtc::TrackKind::Video, "video:x" + std::to_string(i))).join();
        ASSERT_TRUE(added && *added);
    }
    session::link_renegotiate_schedule(sa->link);
    EXPECT_TRUE(log.wait_state_of(id, 17, static_cast<std::uint8_t>(SessionState::Closed)))
        << "42 did not close the session";
    auto sb = b->registry->session_for(17);
    EXPECT_TRUE(!sb || sb->closing());
}

// Candidates that come from the hub before the offer are kept for it, but only so many: thousands of
// large ones leave the answering side with a bounded list.
TEST_F(LiveTest, CandidatesBeforeTheOfferAreKeptWithinABound) {
    drop_offers = true;
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    std::shared_ptr<RtcSession> sb;
    ASSERT_TRUE(test::core_task::eventually([&] {
        sb = std::dynamic_pointer_cast<RtcSession>(b->registry->session_for(17));
        return sb && sb->pc.get();
    }));
    const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 " + std::string(15'000, '9') + " typ host";
    const json candidate = {{"t", "candidate"}, {"candidate", line}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}};
    for (int i = 0; i < 10'000; ++i) {
        session::HubIn message{"LinkSignal", {{"sessionId", id}, {"fromDeviceId", 17}, {"payload", candidate}}};
        auto handed = run(link_signal_in(b->registry, std::move(message)));
        ASSERT_TRUE(handed) << i << ": " << handed.error().text();
    }
    ASSERT_FALSE(sb->remote_desc.load());
    EXPECT_GT(sb->pending_candidates.size(), 0u);
    EXPECT_LE(sb->pending_candidates.size(), k_pending_candidates_max);
    EXPECT_LE(sb->pending_candidates.bytes(), k_pending_candidate_bytes_max);
}

// A session with a channel open renews itself at the service once when its expiry comes within
// reach, not at every tick: the stand-in grants 10 minutes, so the next renewal is due 5 minutes on.
TEST_F(LiveTest, ASessionRenewsOnceForEachCrossingNotAtEveryTick) {
    tick = std::chrono::milliseconds(20);
    auto a = live_device(17, m_engine_a.get());
    auto b = live_device(42, m_engine_b.get());
    const auto id = connect_pair(a, b);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(StatusLog::get().wait_state(id, 4));
    auto sa = std::dynamic_pointer_cast<RtcSession>(a->registry->session_for(42));
    ASSERT_TRUE(sa);
    const auto first_expiry = sa->link->expires_at.get();
    ASSERT_TRUE(first_expiry);
    // An id the session does not hand out itself here: its own first channel (the bulk line's, which
    // the peer refuses) takes 16 and would drop this entry with it.
    sa->link->channels.with(
        [](auto& t) { t[201] = session::ChannelEntry{201, std::nullopt, 0, nullptr, false, 3}; });

    const std::string renew_path = "/api/link/sessions/" + id + "/renew";
    ASSERT_TRUE(test::core_task::eventually([&] { return !logged("POST", renew_path).empty(); }));
    // Fifty ticks later (each sends a keep-alive), still the one renewal.
    const auto seq = sa->link->keepalive_seq.load();
    ASSERT_TRUE(test::core_task::eventually([&] { return sa->link->keepalive_seq.load() >= seq + 50; }));
    EXPECT_EQ(logged("POST", renew_path).size(), 1u);
    EXPECT_GE(sa->link->expires_at.get().value_or(0), *first_expiry);
}

}  // namespace live_test
}  // namespace velorn::core::link::connect::testing
