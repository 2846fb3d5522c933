// Port tunnels end to end over an in-memory link: a real client on this side's loopback listener, a
// real TCP service on the far side's loopback, the multiplexer and pumps between them.

#include <gtest/gtest.h>
#include <cctype>
#include <optional>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/src/base/log.hpp"
#include "core/src/ctx/tunnel_runtime.hpp"
#include "core/src/grants/mutations.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "core/src/link/tunnel/grants.hpp"
#include "core/src/link/tunnel/entry.hpp"
#include "core/src/link/tunnel/pumps.hpp"
#include "tests/link/tunnel/loop_link.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test::loop_link {
namespace tunnel_test {

// The tunnel's local sockets and pumps on a one-worker runtime of their own beside the link's, as the
// application runs them, while the in-memory link delivers frames from the core runtime's workers.
void install_runtimes() {
    static const auto runtimes = [] {
        std::string error;
        auto link = core::ctx::Runtime::start({.thread_name = "velorn-link", .workers = 1}, &error);
        if (!link) throw std::runtime_error("link runtime: " + error);
        auto tunnel = core::ctx::Runtime::start({.thread_name = "velorn-tunnel", .workers = 1}, &error);
        if (!tunnel) throw std::runtime_error("tunnel runtime: " + error);
        core::ctx::set_link_runtime(link->handle());
        core::ctx::set_tunnel_runtime(tunnel->handle());
        return std::pair{std::move(link), std::move(tunnel)};
    }();
}

class Tunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        install_runtimes();
        // Device ids unique to the case: the per-device counters are process-wide.
        static std::atomic<std::int64_t> next{1000};
        id_a = next.fetch_add(2);
        id_b = id_a + 1;
        pair = make_loop_pair(id_a, id_b);
        registry_a->insert_live(id_b, pair.a);
        registry_b->insert_live(id_a, pair.b);
        state_a->set_access(access_a);
        state_b->set_access(access_b);
        state_a->set_owner_check(velorn::platform::tcp_peer_is_own_user);
        state_b->set_service_check(velorn::platform::tcp_service_is_own_or_system);
        pair.context_b->register_service(std::make_shared<lt::TunnelChannelService>(state_b));
    }

    void TearDown() override {
        for (const auto& t : lt::link_tunnels_list(*state_a)) lt::link_tunnel_remove(*state_a, t.id);
        lt::tunnel_drop_device(*state_a, id_b);
        for (const auto& e : state_b->served()) lt::stream_mux_close_all(*e.mux, 0);
    }

    lt::TunnelStat add(std::uint16_t remote_port) {
        auto added = run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, remote_port));
        if (!added) throw std::runtime_error("tunnel add: " + added.error().to_text());
        return *added;
    }
    void allow(std::uint16_t port) {
        std::lock_guard lock(access_b->mutex);
        access_b->allowed.insert({id_a, port});
    }
    void disallow(std::uint16_t port) {
        std::lock_guard lock(access_b->mutex);
        access_b->allowed.erase({id_a, port});
    }

    std::int64_t id_a = 0;
    std::int64_t id_b = 0;
    LoopPair pair;
    std::shared_ptr<ls::LinkState> registry_a = std::make_shared<ls::LinkState>();
    std::shared_ptr<ls::LinkState> registry_b = std::make_shared<ls::LinkState>();
    std::shared_ptr<lt::TunnelState> state_a = std::make_shared<lt::TunnelState>(registry_a);
    std::shared_ptr<lt::TunnelState> state_b = std::make_shared<lt::TunnelState>(registry_b);
    std::shared_ptr<TableAccess> access_a = std::make_shared<TableAccess>();
    std::shared_ptr<TableAccess> access_b = std::make_shared<TableAccess>();
};

TEST_F(Tunnel, BytesGoBothWaysAndAreCounted) {
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    EXPECT_EQ(stat.remote_port, echo.port());
    EXPECT_NE(stat.local_port, 0);

    const Bytes sent = pattern(3 * 1024 * 1024 + 17, 1);
    const int fd = client_connect(stat.local_port);
    ASSERT_GE(fd, 0);
    std::thread writer([&] {
        client_write(fd, sent);
        ::shutdown(fd, SHUT_WR);
    });
    const Bytes got = client_read_all(fd);
    writer.join();
    ::close(fd);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);

    auto up = lt::tunnel_device_counters(id_b);
    EXPECT_TRUE(eventually([&] { return up->bytes_up.load() == sent.size() && up->bytes_down.load() == sent.size(); }))
        << up->bytes_up.load() << " " << up->bytes_down.load();
    // The far side counts the same traffic under this device.
    auto served = lt::tunnel_device_counters(id_a);
    EXPECT_TRUE(eventually([&] { return served->bytes_down.load() == sent.size(); }));
    EXPECT_TRUE(eventually([&] { return lt::link_tunnels_list(*state_a)[0].conns == 0 && served->conns.load() == 0; }));
    auto taken = lt::tunnel_take_counters(id_b);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->first, sent.size());
    EXPECT_EQ(lt::tunnel_take_counters(id_b)->first, 0u) << "taking resets";
    EXPECT_FALSE(lt::tunnel_take_counters(-424242));

    // Both tunnels to the same port share one channel; the second connection takes the next odd id.
    const auto second = add(echo.port());
    EXPECT_EQ(pair.a->channel_count(), 1u);
    const int fd2 = client_connect(second.local_port);
    client_write(fd2, Bytes{1, 2, 3});
    ::shutdown(fd2, SHUT_WR);
    EXPECT_EQ(client_read_all(fd2), (Bytes{1, 2, 3}));
    ::close(fd2);
}

TEST_F(Tunnel, AHalfClosedClientGetsTheWholeAnswer) {
    const Bytes answer = pattern(2 * 1024 * 1024 + 5, 2);
    TcpService service([&](const Bytes& request) { return request == Bytes{'G', 'E', 'T'} ? answer : Bytes{}; });
    allow(service.port());
    const auto stat = add(service.port());
    const int fd = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(fd, Bytes{'G', 'E', 'T'}));
    ::shutdown(fd, SHUT_WR);
    const Bytes got = client_read_all(fd);
    ::close(fd);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
    // The far side's sends never queued more than the channel's limit plus one chunk.
    EXPECT_GT(pair.b->max_in_flight(), 0u);
    EXPECT_LE(pair.b->max_in_flight(), lt::k_channel_queue_limit + lt::k_max_data + 5);
}

TEST_F(Tunnel, AStalledReaderHoldsAtMostOneWindow) {
    const Bytes answer = pattern(8 * 1024 * 1024, 3);
    TcpService service([&](const Bytes&) { return answer; });
    allow(service.port());
    const auto stat = add(service.port());
    const int fd = client_connect(stat.local_port);
    ::shutdown(fd, SHUT_WR);
    // Nobody reads: the serving side runs out of credit and stops sending.
    std::shared_ptr<lt::MuxStream> far_stream;
    // The stream that ran dry (the add's test stream may still be in the table beside it).
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : state_b->served())
            for (std::uint32_t id = 1; id < 10; id += 2)
                if (auto s = e.mux->find(id); s && s->send_window.load() == 0) {
                    far_stream = s;
                    return true;
                }
        return false;
    }));
    auto near_mux = state_a->dial_get(id_b, service.port());
    ASSERT_TRUE(near_mux);
    auto near_stream = near_mux->find(far_stream->id());
    ASSERT_TRUE(near_stream);
    const auto held = near_stream->recv_limit.load() - near_stream->recv_window.load();
    EXPECT_LE(held, lt::k_stream_window_max);
    // Then the reader catches up and gets every byte.
    const Bytes got = client_read_all(fd);
    ::close(fd);
    EXPECT_EQ(got.size(), answer.size());
    EXPECT_TRUE(got == answer);
}

TEST_F(Tunnel, ASlowReaderWithASmallBufferGetsEveryByteInOrder) {
    // Received data goes straight to the local socket while it takes it and queues behind what waits
    // once it is full: a reader with a small receive buffer and small reads keeps switching between the two.
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    struct Case {
        int receive_buffer;
        std::size_t read_size;
    };
    const Bytes sent = pattern(4 * 1024 * 1024 + 3, 4);
    for (const Case c : {Case{4096, 777}, Case{16384, 65536}}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &c.receive_buffer, sizeof c.receive_buffer), 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(stat.local_port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        std::thread writer([&] {
            client_write(fd, sent);
            ::shutdown(fd, SHUT_WR);
        });
        const Bytes got = client_read_all(fd, c.read_size);
        writer.join();
        ::close(fd);
        EXPECT_EQ(got.size(), sent.size()) << c.receive_buffer;
        EXPECT_TRUE(got == sent) << c.receive_buffer;
    }
}

TEST_F(Tunnel, RefusalsOnEitherSide) {
    TcpService service([](const Bytes&) { return Bytes{'o', 'k'}; });
    // The far side granted nothing: its channel service refuses the channel.
    auto refused = run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, service.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(pair.b->accept_failures(), (std::vector<std::pair<std::uint8_t, std::string>>{{12, "not_granted"}}));

    // The far device's grant lists other ports: refused here before any channel is asked for.
    {
        std::lock_guard lock(access_a->mutex);
        access_a->granted[id_b] = {1, 2};
    }
    auto not_granted = run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, service.port()));
    ASSERT_FALSE(not_granted);
    EXPECT_EQ(not_granted.error().to_text(), "not_granted");
    {
        std::lock_guard lock(access_a->mutex);
        access_a->granted.clear();
    }

    struct Case {
        const char* what;
        std::string bind;
        std::int64_t device;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no session", "127.0.0.1", -77, "peer_offline"},
        {"bind outside loopback", "0.0.0.0", id_b, "bad_bind"},
        {"bind not an address", "localhost", id_b, "bad_bind"},
    };
    for (const auto& c : cases) {
        auto r = run(lt::link_tunnel_add(state_a, c.device, c.bind, 0, service.port()));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_text(), c.error) << c.what;
    }

    // Relay path with tunnel relaying off.
    pair.a->path_code = core::link::noise_tcp::PathCode::Relay;
    state_a->set_availability([](std::int64_t) {
        return lt::TunnelAvailability{false, std::string("plan_limit"), 64};
    });
    auto relay = run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, service.port()));
    ASSERT_FALSE(relay);
    EXPECT_EQ(relay.error().to_text(), "plan_limit");
    state_a->set_availability([](std::int64_t) { return lt::TunnelAvailability{false, std::nullopt, 64}; });
    EXPECT_EQ(run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, service.port())).error().to_text(), "turn_disabled");
    state_a->set_availability({});
    pair.a->path_code = core::link::noise_tcp::PathCode::Host;

    // Granted at the channel's open, withdrawn before the stream: the stream is reset (code 4) and
    // the client sees its connection end with nothing. The add's test stream, opened while granted,
    // reaches the service once; wait for it so that it cannot be taken for a later connection.
    allow(service.port());
    const auto stat = add(service.port());
    ASSERT_TRUE(eventually([&] { return service.served() == 1; })) << "the add's test stream";
    disallow(service.port());
    const int fd = client_connect(stat.local_port);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(client_read_all(fd).empty());
    ::close(fd);
    EXPECT_EQ(service.served(), 1u) << "nothing reached the service after the grant was withdrawn";
}

TEST_F(Tunnel, AServiceNotListeningAndASessionThatClosesEndConnections) {
    // A port nothing listens on: the far side resets the stream (code 1), the client's connection ends.
    std::uint16_t dead_port = 0;
    {
        TcpService gone([](const Bytes&) { return Bytes{}; });
        dead_port = gone.port();
    }
    allow(dead_port);
    const auto dead = add(dead_port);
    const int fd = client_connect(dead.local_port);
    EXPECT_TRUE(client_read_all(fd).empty());
    ::close(fd);

    // The session closes while a connection runs: the dial table forgets the device and the
    // connection ends; the next start finds no session.
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    const int live = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(live, Bytes{9}));
    ASSERT_TRUE(eventually([&] { return lt::link_tunnels_list(*state_a).back().conns == 1; }));
    registry_a->remove_live(id_b, pair.a.get());
    pair.a->closed.store(true);
    lt::tunnel_on_session_change(*state_a, ls::SessionStatus{"s", {}, id_b, 6, 0, std::nullopt});
    EXPECT_FALSE(state_a->dial_get(id_b, echo.port()));
    const Bytes rest = client_read_all(live);
    EXPECT_LE(rest.size(), 1u);
    ::close(live);
    EXPECT_TRUE(eventually([&] { return lt::link_tunnels_list(*state_a).back().conns == 0; }));
    auto again = run(lt::link_tunnel_start(state_a, id_b, echo.port()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_text(), "peer_offline");

    // Removing a tunnel closes its listener.
    EXPECT_TRUE(lt::link_tunnel_remove(*state_a, stat.id));
    EXPECT_FALSE(lt::link_tunnel_remove(*state_a, stat.id));
    EXPECT_TRUE(eventually([&] { return client_connect(stat.local_port) < 0; }));
}

// Unlinking a device, or the service's list no longer naming it, removes its tunnels: their
// listeners close and its dialing multiplexers with them, so nothing reaches a device that comes back
// under that id. A list that still names it keeps them.
TEST_F(Tunnel, TunnelsGoWithTheirDeviceWhenItIsForgottenOrNoLongerListed) {
    TcpService echo({}, true);
    allow(echo.port());
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"forgotten", [&] { lt::tunnel_forget_device(*state_a, id_b); }},
        {"not listed", [&] { lt::tunnel_keep_listed(*state_a, {id_a, id_b + 100}, state_a->tunnel_mark()); }},
    };
    for (const auto& [name, drop] : cases) {
        SCOPED_TRACE(name);
        const auto stat = add(echo.port());
        lt::tunnel_keep_listed(*state_a, {id_b}, state_a->tunnel_mark());
        ASSERT_EQ(lt::link_tunnels_list(*state_a).size(), 1u) << "a list that names the device keeps its tunnel";
        const int live = client_connect(stat.local_port);
        ASSERT_TRUE(client_write(live, Bytes{7}));
        ASSERT_TRUE(eventually([&] { return lt::link_tunnels_list(*state_a).back().conns == 1; }));
        drop();
        EXPECT_TRUE(lt::link_tunnels_list(*state_a).empty());
        EXPECT_FALSE(state_a->dial_get(id_b, echo.port()));
        EXPECT_LE(client_read_all(live).size(), 1u) << "the running connection ends";
        ::close(live);
        EXPECT_TRUE(eventually([&] { return client_connect(stat.local_port) < 0; }));
    }
}

// A device list fetched before the device was linked and given a tunnel, applied after, does not
// take that tunnel: the list may predate the device. The next list that leaves it out does.
TEST_F(Tunnel, AListFetchedBeforeATunnelWasMadeKeepsIt) {
    TcpService echo({}, true);
    allow(echo.port());
    const auto fetch_began = state_a->tunnel_mark();
    const auto stat = add(echo.port());
    lt::tunnel_keep_listed(*state_a, {id_a}, fetch_began);
    ASSERT_EQ(lt::link_tunnels_list(*state_a).size(), 1u);
    const int fd = client_connect(stat.local_port);
    EXPECT_GE(fd, 0) << "the listener stays open";
    if (fd >= 0) ::close(fd);
    lt::tunnel_keep_listed(*state_a, {id_a}, state_a->tunnel_mark());
    EXPECT_TRUE(lt::link_tunnels_list(*state_a).empty());
}

// A newer session of the device replaced the one the tunnel's channel was on; a connection made after
// the old one's channel ended goes over the newer session. The old session's close, told after that,
// leaves the connection on the newer one running.
TEST_F(Tunnel, AReplacedSessionsCloseLeavesTheNewerSessionsChannel) {
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    const auto old_mux = state_a->dial_get(id_b, echo.port());
    ASSERT_TRUE(old_mux);

    auto newer = make_loop_pair(id_a, id_b);
    newer.context_b->register_service(std::make_shared<lt::TunnelChannelService>(state_b));
    registry_a->insert_live(id_b, newer.a);
    registry_b->insert_live(id_a, newer.b);
    // The old session closes: its channels end first, then its state is told.
    pair.a->end_channel(old_mux->sender()->channel, ls::CloseCause::local());
    pair.a->closed.store(true);
    ASSERT_TRUE(old_mux->closed.load());

    const int fd = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(fd, Bytes{1}));
    Bytes got(1);
    ASSERT_EQ(::recv(fd, got.data(), 1, MSG_WAITALL), 1);
    const auto newer_mux = state_a->dial_get(id_b, echo.port());
    ASSERT_TRUE(newer_mux && newer_mux != old_mux);

    lt::tunnel_on_session_change(*state_a, ls::SessionStatus{"old", {}, id_b, 6, 0, std::nullopt});
    EXPECT_EQ(state_a->dial_get(id_b, echo.port()), newer_mux);
    EXPECT_FALSE(newer_mux->closed.load());
    ASSERT_TRUE(client_write(fd, Bytes{2}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(client_read_all(fd), (Bytes{2})) << "the connection goes on";
    ::close(fd);
    for (const auto& e : state_b->served()) lt::stream_mux_close_all(*e.mux, 0);
}

// A served channel ends when its port is no longer granted, and when its device is forgotten whatever
// its grant; neither touches a channel it does not concern.
TEST_F(Tunnel, RevokedPortsAndForgottenDevicesCloseTheirServedChannels) {
    TcpService echo({}, true);
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"port revoked",
         [&] {
             lt::tunnel_revoke_ungranted(*state_b, id_a);
             EXPECT_EQ(state_b->served().size(), 1u) << "still granted";
             disallow(echo.port());
             lt::tunnel_revoke_ungranted(*state_b, 0);
         }},
        {"device forgotten",
         [&] {
             lt::tunnel_end_served(*state_b, id_a + 100);
             EXPECT_EQ(state_b->served().size(), 1u) << "another device";
             lt::tunnel_end_served(*state_b, id_a);
         }},
    };
    for (const auto& [name, end] : cases) {
        SCOPED_TRACE(name);
        allow(echo.port());
        const auto stat = add(echo.port());
        ASSERT_EQ(state_b->served().size(), 1u);
        end();
        EXPECT_TRUE(state_b->served().empty());
        EXPECT_TRUE(eventually([&] { return state_a->dial_get(id_b, echo.port())->closed.load(); }));
        lt::link_tunnel_remove(*state_a, stat.id);
    }
}

// The device's session is replaced while the old one still carries the served channel: the sweep
// closes the channel on the old session, not the newer session's channel of the same id.
TEST_F(Tunnel, ARevokedPortClosesTheServedChannelOnItsOwnSession) {
    TcpService echo({}, true);
    allow(echo.port());
    add(echo.port());
    ASSERT_EQ(state_b->served().size(), 1u);
    auto newer = make_loop_pair(id_a, id_b);
    registry_b->insert_live(id_a, newer.b);
    disallow(echo.port());
    lt::tunnel_revoke_ungranted(*state_b, id_a);
    EXPECT_TRUE(state_b->served().empty());
    EXPECT_TRUE(eventually([&] { return state_a->dial_get(id_b, echo.port())->closed.load(); }));
}

// The grants' own port check asks what the channel-open check asks: the grant pinned to the key the
// peer proved. A channel served for the old key takes no streams once the user pins a new one, and a
// peer still presenting the old key gets no new channel.
TEST_F(Tunnel, ThePortCheckGoesByTheKeyThePeerProved) {
    namespace grants = velorn::core::grants;
    TcpService service([](const Bytes&) { return Bytes{'o', 'k'}; });
    auto key_of = [](std::uint8_t b) {
        ls::PeerKey k{};
        k.fill(b);
        return k;
    };
    grants::GrantsFile file;
    grants::Grant grant;
    grant.grantee = id_a;
    grant.grantee_pk = grants::key_text(key_of(1));
    grant.grantee_fp16 = grants::key_fp16(key_of(1));
    grant.features = {grants::GrantFeature::Tunnel};
    grant.tunnel_ports = {service.port()};
    grant.version = 1;
    file.mine.push_back(grant);
    velorn::test::TempDir dir;
    if (!grants::grants_store_set(std::make_shared<grants::GrantsStore>(dir.path(), file, grants::UsageMap{})))
        grants::grants_store()->with_grants([&](grants::GrantsFile& g) { g = file; });
    struct Reset {
        ~Reset() {
            grants::grants_store()->with_grants([](grants::GrantsFile& g) { g = {}; });
        }
    } reset;
    state_b->set_access(lt::grants_tunnel_access());
    pair.b->peer_key = key_of(1);

    const auto stat = add(service.port());
    ASSERT_TRUE(eventually([&] { return service.served() == 1; })) << "the add's test stream";

    grants::grants_store()->with_grants(
        [&](grants::GrantsFile& g) { return grants::grants_repin_key(g, id_a, "", key_of(2), 1'700'000'000'000); });
    const int fd = client_connect(stat.local_port);
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(client_read_all(fd).empty());
    ::close(fd);
    EXPECT_EQ(service.served(), 1u) << "a stream of the old key's channel reached the service";
    lt::tunnel_revoke_ungranted(*state_b, id_a);
    EXPECT_TRUE(state_b->served().empty());

    EXPECT_TRUE(lt::link_tunnel_remove(*state_a, stat.id));
    lt::tunnel_drop_device(*state_a, id_b);
    auto refused = run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, service.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(pair.b->accept_failures(), (std::vector<std::pair<std::uint8_t, std::string>>{{12, "not_granted"}}));

    pair.b->peer_key = key_of(2);
    add(service.port());
    EXPECT_TRUE(eventually([&] { return service.served() == 2; })) << "the new key's test stream";
}

TEST_F(Tunnel, AServedChannelWhoseHandlerIsDroppedUnopenedLeavesNothingRunning) {
    // The session drops an accepted handler without a close when its line cannot be made (a peer can
    // make that happen again and again): the channel's multiplexer, its accept loop and its entry in
    // the served list go with it.
    TcpService echo({}, true);
    allow(echo.port());
    const std::string label{static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 0xff)};
    auto handler = lt::tunnel_serve_channel(state_b, label, ls::PeerRecord{.name = "a", .device_id = id_a}, ls::PeerKey{});
    ASSERT_TRUE(handler);
    ASSERT_EQ(state_b->served().size(), 1u);
    const auto mux = state_b->served()[0].mux;
    handler->reset();
    EXPECT_TRUE(mux->closed.load());
    EXPECT_TRUE(eventually([&] { return state_b->served().empty(); }));
    EXPECT_EQ(state_b->served_pool_count(), 0u) << "the channels' grant pool goes with the last of them";
}

// A loopback listener whose accept queue is full and that never accepts: connects to it wait for
// their time-out (the kernel drops their SYNs).
struct StalledListener {
    int fd = -1;
    int filler = -1;
    std::uint16_t port = 0;
    StalledListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 0) != 0)
            throw std::runtime_error("listener");
        socklen_t len = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        port = ntohs(at.sin_port);
        filler = client_connect(port);  // the one connection a backlog of 0 holds
    }
    ~StalledListener() {
        ::close(filler);
        ::close(fd);
    }
};

TEST_F(Tunnel, ABurstWhileConnectsAreSlowIsHeldToTheCapAndFailedConnectsGiveSlotsBack) {
    StalledListener stalled;
    allow(stalled.port);
    constexpr std::size_t burst = 250;
    std::vector<std::shared_ptr<lt::MuxStream>> streams;
    for (std::size_t i = 0; i < burst; ++i) {
        auto s = run(lt::link_tunnel_start(state_a, id_b, stalled.port));
        ASSERT_TRUE(s) << s.error().to_text();
        streams.push_back(*s);
    }
    std::map<std::uint8_t, std::size_t> codes;
    std::vector<bool> ended(burst, false);
    const auto all_ended = [&] {
        bool all = true;
        for (std::size_t i = 0; i < burst; ++i) {
            if (ended[i]) continue;
            auto item = streams[i]->recv_queue.try_pop_if(
                [](const lt::StreamItem& it) { return std::holds_alternative<lt::StreamReset>(it); });
            if (!item) {
                all = false;
                continue;
            }
            ++codes[std::get<lt::StreamReset>(*item).code];
            ended[i] = true;
        }
        return all;
    };
    ASSERT_TRUE(eventually(all_ended, 60s));
    EXPECT_EQ(codes[lt::k_reset_busy], burst - lt::k_max_served_conns);
    EXPECT_EQ(codes[lt::k_reset_connect], lt::k_max_served_conns);

    // The connects that failed gave their slots back: a new connection is served in full.
    EXPECT_TRUE(eventually([&] { return lt::tunnel_device_counters(id_a)->conns.load() == 0; }));
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    const int fd = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(fd, Bytes{4, 5, 6}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(client_read_all(fd), (Bytes{4, 5, 6}));
    ::close(fd);
}

// The peer granted its port to this device's user: a program of another local user reaching the
// tunnel's listener is cut off before anything reaches the link.
TEST_F(Tunnel, AnotherLocalUsersConnectionIsRefused) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to connect as another user";
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    ASSERT_TRUE(eventually([&] { return echo.served() == 1; })) << "the add's test stream";

    // The other user connects, sends, and reports what came back and who owned its socket.
    const std::string script =
        "import socket\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(stat.local_port) + "))\n"
        "print('port', s.getsockname()[1], flush=True)\n"
        "try:\n"
        "    s.sendall(b'secret'); s.shutdown(socket.SHUT_WR); got = s.recv(100)\n"
        "    print('got', len(got), flush=True)\n"
        "except OSError:\n"
        "    print('got 0', flush=True)\n"
        "input()\n";
    auto other = velorn::test::ChildProcess::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "/usr/bin/python3", "-c", script});
    ASSERT_TRUE(other);
    auto port_line = (*other)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(port_line) << port_line.error().code;
    auto got = (*other)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(got) << got.error().code;
    EXPECT_EQ(*got, "got 0");
    (*other)->close_input();
    (*other)->stop();
    EXPECT_EQ(echo.served(), 1u) << "nothing of the other user's connection reached the service";

    // This user's own program is served as before.
    const int fd = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(fd, Bytes{7, 8}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(client_read_all(fd), (Bytes{7, 8}));
    ::close(fd);
}

// Another local user can connect as often as it likes: its refusals cannot flood this user's log,
// yet the log still tells how many there were.
TEST_F(Tunnel, AnotherLocalUsersFloodIsLoggedAsACount) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to connect as another user";
    velorn::test::capture_log();
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    constexpr int k_tries = 40;
    // Each connection is closed by the tunnel before the next one is made.
    const std::string script =
        "import socket\n"
        "for _ in range(" + std::to_string(k_tries) + "):\n"
        "    s = socket.create_connection(('127.0.0.1', " + std::to_string(stat.local_port) + "))\n"
        "    try:\n"
        "        s.recv(1)\n"
        "    except OSError:\n"
        "        pass\n"
        "    s.close()\n"
        "print('done', flush=True)\n"
        "input()\n";
    auto other = velorn::test::ChildProcess::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "/usr/bin/python3", "-c", script});
    ASSERT_TRUE(other);
    auto done = (*other)->read_line(std::chrono::seconds(60));
    ASSERT_TRUE(done) << done.error().code;
    EXPECT_EQ(*done, "done");
    (*other)->close_input();
    (*other)->stop();

    // The removal says what the last interval left unlogged.
    const std::string prefix = fmt::format("link tünel {}:{}: başka bir kullanıcının ", id_b, echo.port());
    const std::string refused = prefix + "bağlantısı reddedildi";
    const std::string more = " bağlantısı daha reddedildi";
    auto counted = [&] {
        const std::string text = velorn::test::logged_text();
        std::size_t lines = velorn::test::count_in(text, refused);
        for (std::size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size()) {
            const std::size_t digits = at + prefix.size();
            std::size_t end = digits;
            while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
            if (end > digits && text.compare(end, more.size(), more) == 0)
                lines += std::stoul(text.substr(digits, end - digits));
        }
        return lines;
    };
    ASSERT_TRUE(lt::link_tunnel_remove(*state_a, stat.id));
    EXPECT_TRUE(eventually([&] { return counted() == static_cast<std::size_t>(k_tries); }))
        << "refusals told: " << counted() << "\n" << velorn::test::logged_text();
    // A few lines per minute, not one per connection.
    EXPECT_LE(velorn::test::count_in(velorn::test::logged_text(), refused), 10u);
}

// A listening socket of the test's own at a loopback address (127.0.0.1 or ::1) and port (0: any);
// -1 when the address cannot be bound.
int loopback_listener(bool v6, std::uint16_t port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ok = -1;
    if (v6) {
        int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_addr = in6addr_loopback;
        at.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    if (ok != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
    return at.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&at)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);
}

int v6_client_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    at.sin6_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool has_v6_loopback() {
    const int fd = loopback_listener(true, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A client's "localhost" may reach ::1 first: the tunnel's port is held there too, and carries
// this user's connections from either loopback; removing the tunnel frees both.
TEST_F(Tunnel, TheListenerHoldsItsPortAtBothLoopbacks) {
    if (!has_v6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    EXPECT_EQ(stat.bind, "127.0.0.1");
    for (const bool v6 : {true, false}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        const int fd = v6 ? v6_client_connect(stat.local_port) : client_connect(stat.local_port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(client_write(fd, Bytes{4, 5, 6}));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(client_read_all(fd), (Bytes{4, 5, 6}));
        ::close(fd);
    }
    ASSERT_TRUE(lt::link_tunnel_remove(*state_a, stat.id));
    EXPECT_TRUE(eventually([&] {
        const int v4 = loopback_listener(false, stat.local_port);
        const int v6 = loopback_listener(true, stat.local_port);
        for (const int fd : {v4, v6})
            if (fd >= 0) ::close(fd);
        return v4 >= 0 && v6 >= 0;
    })) << "both loopbacks free again";
}

// Where the host has no IPv6 loopback nobody can listen at ::1 either: the tunnel goes on with
// 127.0.0.1 alone. Runs in a network namespace whose loopback has IPv6 switched off.
TEST_F(Tunnel, DISABLED_WithoutAnIpv6LoopbackTheListenerHoldsIpv4Only) {
    if (!std::getenv("VELORN_TUNNEL_NO_V6")) GTEST_SKIP() << "started by TunnelNoV6.ListensAtIpv4Only only";
    ASSERT_FALSE(has_v6_loopback());
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    const int fd = client_connect(stat.local_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client_write(fd, Bytes{9}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(client_read_all(fd), (Bytes{9}));
    ::close(fd);
}

TEST(TunnelNoV6, ListensAtIpv4Only) {
    auto made = velorn::test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<velorn::test::NetnsPair>>(made);
    const auto sysctl = velorn::test::system_program("sysctl");
    if (sysctl.empty()) GTEST_SKIP() << "no sysctl(8)";
    auto off = velorn::test::ChildProcess::spawn(pair.in_first({sysctl, "-qw", "net.ipv6.conf.lo.disable_ipv6=1"}));
    ASSERT_TRUE(off);
    const auto switched = (*off)->wait_exit(std::chrono::seconds(10));
    if (!switched || !WIFEXITED(*switched) || WEXITSTATUS(*switched) != 0) GTEST_SKIP() << "IPv6 cannot be switched off here";
    ::setenv("VELORN_TUNNEL_NO_V6", "1", 1);
    auto child = velorn::test::ChildProcess::spawn(pair.in_first(
        {velorn::test::self_executable(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=Tunnel.DISABLED_WithoutAnIpv6LoopbackTheListenerHoldsIpv4Only"}));
    ::unsetenv("VELORN_TUNNEL_NO_V6");
    ASSERT_TRUE(child);
    std::string output;
    while (auto line = (*child)->read_line(std::chrono::seconds(60))) output += *line + "\n";
    const int status = (*child)->stop(std::chrono::seconds(5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Another program already listens at the other loopback on the port asked for: the add fails as a
// taken port does and leaves nothing listening.
TEST_F(Tunnel, APortTakenAtTheOtherLoopbackFailsTheAdd) {
    if (!has_v6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    TcpService echo({}, true);
    allow(echo.port());
    for (const bool squat_v6 : {true, false}) {
        SCOPED_TRACE(squat_v6 ? "taken at ::1" : "taken at 127.0.0.1");
        // A port the kernel gave at one loopback may be in use at the other by another program: take
        // one free at both, so the add fails for the squatter alone.
        int squatter = -1;
        for (int tries = 0; tries < 50 && squatter < 0; ++tries) {
            squatter = loopback_listener(squat_v6, 0);
            ASSERT_GE(squatter, 0);
            const int other = loopback_listener(!squat_v6, bound_port(squatter));
            if (other >= 0) {
                ::close(other);
            } else {
                ::close(squatter);
                squatter = -1;
            }
        }
        ASSERT_GE(squatter, 0) << "no port free at both loopbacks";
        const auto port = bound_port(squatter);
        auto added = run(lt::link_tunnel_add(state_a, id_b, squat_v6 ? "127.0.0.1" : "::1", port, echo.port()));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().to_text(), "listen_failed: " + std::system_category().message(EADDRINUSE));
        EXPECT_TRUE(lt::link_tunnels_list(*state_a).empty());
        const int free_again = loopback_listener(!squat_v6, port);
        EXPECT_GE(free_again, 0) << "nothing left listening at the address asked for";
        if (free_again >= 0) ::close(free_again);
        ::close(squatter);
    }
}

// Connections that open a device's first tunnel channel at the same time end up on one channel: no
// other is left open beside it, unused, until the session ends.
TEST_F(Tunnel, ConnectionsOpeningTheFirstChannelAtOnceShareOne) {
    TcpService echo({}, true);
    allow(echo.port());
    pair.a->overlap_opens.store(2);
    using Started = core::link::chan::ChanResult<std::shared_ptr<lt::MuxStream>>;
    std::optional<Started> first, second;
    std::thread one([&] { first.emplace(run(lt::link_tunnel_start(state_a, id_b, echo.port()))); });
    std::thread two([&] { second.emplace(run(lt::link_tunnel_start(state_a, id_b, echo.port()))); });
    one.join();
    two.join();
    pair.a->overlap_opens.store(0);
    ASSERT_TRUE(first && *first) << (first ? first->error().to_text() : "");
    ASSERT_TRUE(second && *second) << (second ? second->error().to_text() : "");
    EXPECT_EQ((**first)->mux().get(), (**second)->mux().get()) << "both streams on the one channel kept";
    EXPECT_EQ((**first)->mux().get(), state_a->dial_get(id_b, echo.port()).get());
    EXPECT_TRUE(eventually([&] { return pair.a->channel_count() == 1 && pair.b->channel_count() == 1; }))
        << pair.a->channel_count() << " " << pair.b->channel_count();
    EXPECT_TRUE(eventually([&] {
        std::size_t open = 0;
        for (const auto& e : state_b->served()) open += e.mux->closed.load() ? 0 : 1;
        return open == 1;
    }));
    lt::tunnel_stream_reset(***first, lt::k_reset_done);
    lt::tunnel_stream_reset(***second, lt::k_reset_done);
}

// A sign-out while a tunnel is being added, or while a connection opens the first channel, keeps
// neither: both fail "closed", no listener or channel is left for the next user.
TEST_F(Tunnel, WhatIsSetUpAcrossASignOutIsNotKept) {
    TcpService echo({}, true);
    allow(echo.port());
    pair.a->overlap_opens.store(3);
    std::optional<core::link::chan::ChanResult<lt::TunnelStat>> added;
    std::optional<core::link::chan::ChanResult<std::shared_ptr<lt::MuxStream>>> started;
    std::thread adding([&] { added.emplace(run(lt::link_tunnel_add(state_a, id_b, "127.0.0.1", 0, echo.port()))); });
    std::thread starting([&] { started.emplace(run(lt::link_tunnel_start(state_a, id_b, echo.port()))); });
    ASSERT_TRUE(eventually([&] { return pair.a->opening() == 2; }));
    lt::tunnel_sign_out(*state_a);
    // A third open lets the held ones go on.
    (void)run(pair.a->open_channel(250, "release", nullptr));
    adding.join();
    starting.join();
    pair.a->overlap_opens.store(0);
    ASSERT_TRUE(added && started);
    ASSERT_FALSE(*added);
    EXPECT_EQ(added->error().kind, core::link::chan::ChanError::Kind::Closed);
    ASSERT_FALSE(*started);
    EXPECT_EQ(started->error().kind, core::link::chan::ChanError::Kind::Closed);
    EXPECT_TRUE(lt::link_tunnels_list(*state_a).empty());
    EXPECT_FALSE(state_a->dial_get(id_b, echo.port()));
    EXPECT_TRUE(eventually([&] { return pair.a->channel_count() == 0; })) << pair.a->channel_count();
}

// A peer that opens several channels to one granted port gets no more extra room for its streams
// than one channel may grant: what it can make this side hold stays within one channel's budget.
TEST_F(Tunnel, ChannelsToOnePortShareOneGrantBudget) {
    TcpService echo({}, true);
    allow(echo.port());
    const std::string label{static_cast<char>(echo.port() >> 8), static_cast<char>(echo.port() & 0xff)};
    constexpr std::size_t k_channels = 2;
    constexpr std::size_t k_streams = 12;  // past what one budget grants in full
    static_assert(k_streams * (lt::k_stream_window_max - lt::k_stream_window) > lt::k_mux_grant_budget);
    std::vector<std::shared_ptr<lt::StreamMux>> hostile;
    for (std::size_t c = 0; c < k_channels; ++c) {
        auto mux = lt::stream_mux_new(1);
        auto opened = run(pair.a->open_channel(12, label, lt::tunnel_chan_handler(mux)));
        ASSERT_TRUE(opened) << opened.error().to_text();
        if (!lt::stream_mux_has_sender(*mux)) lt::stream_mux_attach(*mux, opened->sink, opened->channel);
        for (std::size_t i = 0; i < k_streams; ++i) ASSERT_TRUE(lt::stream_mux_open(*mux, {}));
        hostile.push_back(mux);
    }
    auto served_streams = [&] {
        std::size_t n = 0;
        for (const auto& e : state_b->served()) n += e.mux->stream_count();
        return n;
    };
    ASSERT_TRUE(eventually([&] { return served_streams() == k_channels * k_streams; })) << served_streams();
    std::uint64_t extra = 0;
    for (const auto& e : state_b->served())
        for (std::uint32_t id = 1; id < 2 * k_streams; id += 2)
            if (auto stream = e.mux->find(id)) extra += stream->recv_limit.load() - lt::k_stream_window;
    EXPECT_EQ(extra, lt::k_mux_grant_budget);

    // Room given back by a channel that closes is granted again.
    lt::stream_mux_close_all(*state_b->served()[0].mux, 0);
    auto more = lt::stream_mux_open(*hostile[1], {});
    ASSERT_TRUE(more);
    EXPECT_TRUE(eventually([&] { return (*more)->send_window.load() == lt::k_stream_window_max; }));
    for (auto& mux : hostile) lt::stream_mux_close_all(*mux, 0);
}

// A listener whose accept fails for want of descriptors keeps its tunnel: the connection waiting
// meanwhile is served once descriptors are free again.
TEST_F(Tunnel, AListenerOutOfDescriptorsAcceptsAgainOnceSomeAreFree) {
    velorn::test::capture_log();
    TcpService echo({}, true);
    allow(echo.port());
    const auto stat = add(echo.port());
    // The add's probe over the tunnel has ended at both ends (the service sees its end only once the
    // peer closed its socket): no descriptor frees itself while the test holds them all.
    ASSERT_TRUE(eventually([&] { return echo.served() >= 1; }));
    // Opened before the descriptors run out: the log is read through it meanwhile.
    const int log_fd = ::open(velorn::test::captured_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const std::string failed_line =
        fmt::format("link tünel {}:{}: bağlantı kabul edilemedi", id_b, echo.port());
    auto logged = [&] {
        velorn::log::flush();
        std::string text;
        char chunk[65536];
        for (off_t at = 0;;) {
            const auto n = ::pread(log_fd, chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return text.find(failed_line) != std::string::npos;
    };

    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(log_fd)) >= 0;) held.push_back(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(stat.local_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const bool met = connected == 0 && eventually(logged);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);
    ::close(log_fd);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(met) << "the listener's accept never failed";

    ASSERT_TRUE(client_write(client, Bytes{4, 5, 6}));
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(client_read_all(client), (Bytes{4, 5, 6}));
    ::close(client);
    EXPECT_EQ(lt::link_tunnels_list(*state_a).size(), 1u);
}

// The granted port taken by another local user's program (this user's service is down): the peer's
// connection is not put through to it, and nothing the peer sends reaches it.
TEST_F(Tunnel, AServiceOfAnotherLocalUserIsNotPutThrough) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to listen as another user";
    // The other user's service counts every byte it is sent, until its input ends.
    const std::string script =
        "import select, socket, sys\n"
        "l = socket.socket()\n"
        "l.bind(('127.0.0.1', 0))\n"
        "l.listen(16)\n"
        "print('port', l.getsockname()[1], flush=True)\n"
        "total = 0\n"
        "while True:\n"
        "    ready, _, _ = select.select([l, sys.stdin], [], [])\n"
        "    if sys.stdin in ready:\n"
        "        break\n"
        "    c, _ = l.accept()\n"
        "    while True:\n"
        "        try:\n"
        "            b = c.recv(65536)\n"
        "        except OSError:\n"
        "            break\n"
        "        if not b:\n"
        "            break\n"
        "        total += len(b)\n"
        "    c.close()\n"
        "print('total', total, flush=True)\n";
    auto other = velorn::test::ChildProcess::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "/usr/bin/python3", "-c", script});
    ASSERT_TRUE(other);
    auto port_line = (*other)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(port_line) << port_line.error().code;
    ASSERT_TRUE(port_line->starts_with("port "));
    const auto port = static_cast<std::uint16_t>(std::stoi(port_line->substr(5)));
    allow(port);
    const auto stat = add(port);

    const int fd = client_connect(stat.local_port);
    ASSERT_TRUE(client_write(fd, Bytes{1, 2, 3}));
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(client_read_all(fd).empty());
    ::close(fd);
    (*other)->close_input();
    auto total = (*other)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(total) << total.error().code;
    EXPECT_EQ(*total, "total 0");
    (*other)->stop();
}

// The owner of each end of a loopback connection, as the kernel reports it.
TEST(SocketOwner, NamesTheUserOfTheConnectingSocket) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to connect as another user";
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof(at);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
    const auto port = ntohs(at.sin_port);
    const std::string script = "import socket\ns = socket.create_connection(('127.0.0.1', " + std::to_string(port) +
                               "))\nprint(s.getsockname()[1], flush=True)\ninput()\n";
    auto other = velorn::test::ChildProcess::spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", "/usr/bin/python3", "-c", script});
    ASSERT_TRUE(other);
    auto line = (*other)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    const auto other_port = static_cast<std::uint16_t>(std::stoi(*line));
    const int own = client_connect(port);
    ASSERT_GE(own, 0);
    sockaddr_in mine{};
    len = sizeof(mine);
    ::getsockname(own, reinterpret_cast<sockaddr*>(&mine), &len);
    const velorn::platform::TcpEnd self{"127.0.0.1", port};
    EXPECT_EQ(velorn::platform::tcp_socket_owner({"127.0.0.1", other_port}, self), std::optional<std::uint32_t>(65534));
    EXPECT_FALSE(velorn::platform::tcp_peer_is_own_user({"127.0.0.1", other_port}, self));
    EXPECT_TRUE(velorn::platform::tcp_peer_is_own_user({"127.0.0.1", ntohs(mine.sin_port)}, self));
    EXPECT_FALSE(velorn::platform::tcp_socket_owner({"127.0.0.1", 1}, self)) << "no such socket";
    EXPECT_FALSE(velorn::platform::tcp_socket_owner({"::1", other_port}, self)) << "families differ";
    ::close(own);
    (*other)->close_input();
    (*other)->stop();
    ::close(listener);
}

TEST(TunnelStats, JsonKeepsItsKeyOrderAndSigns) {
    const lt::TunnelStat stat{7, -5, "127.0.0.1", 8080, 22, 2, 100, 200};
    EXPECT_EQ(lt::tunnel_stats_to_json(stat),
              R"({"id":7,"deviceId":-5,"bind":"127.0.0.1","localPort":8080,"remotePort":22,"conns":2,"bytesUp":100,"bytesDown":200})");
}

}  // namespace tunnel_test
}  // namespace velorn::test::loop_link
