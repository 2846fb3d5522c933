// Two devices on one LAN without the service: the test makes two network namespaces joined by a veth
// pair (10.77.0.1 and 10.77.0.2) and runs one process of itself in each. The dialler connects with
// no service reachable (the connect takes the LAN road), the acceptor runs the real LAN-direct
// service; both end up with one serverless session "lan-…", ready on path lan_direct, though another
// host advertised itself as the acceptor before and after it. Hostile
// callers are refused with the service's log texts, a port tunnel over the session reaches an
// HTTP server in the acceptor's namespace, and neither a candidate address that black-holes the dial
// nor candidates that answer the hello and stall hold up the one that answers.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/lan_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/lan/service.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link {
namespace lan_netns_test {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::core_task::eventually;
using test::core_task::run;
using velorn::test::tcp_to;

constexpr std::int64_t k_dialler_id = 100;
constexpr std::int64_t k_acceptor_id = 200;
constexpr const char* k_dialler_address = test::k_netns_first_address;
constexpr const char* k_acceptor_address = test::k_netns_second_address;
constexpr std::uint16_t k_http_port = 18080;   // granted to the dialler
constexpr std::uint16_t k_other_port = 18081;  // not granted
constexpr std::size_t k_big_size = 3 * 1024 * 1024 + 11;

// Fixed keys, so that both processes and the parent agree.
noise::KeyPair key_of(std::int64_t id) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(static_cast<std::uint8_t>(id));
    return noise::KeyPair::from_secret(noise::SecretKey(bytes));
}

std::string allow_entry(std::int64_t id, const std::string& name) {
    ctx::Key32 k{};
    const auto pair = key_of(id);
    std::copy(pair.public_key.begin(), pair.public_key.end(), k.begin());
    return "\"" + std::to_string(id) + R"(":{"pk":")" + grants::key_text(k) + R"(","name":")" + name +
           R"(","platform":"linux","at":1})";
}

std::string big_body() {
    std::string body(k_big_size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
}

std::optional<std::string> read_text(const fsys::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fsys::path& path, const std::string& text) {
    const auto temp = path.string() + ".part";
    std::ofstream(temp, std::ios::binary) << text;
    fsys::rename(temp, path);
}

std::optional<std::string> wait_file(const fsys::path& path, std::chrono::milliseconds within = 30s) {
    std::optional<std::string> text;
    eventually([&] { return (text = read_text(path)).has_value(); }, within);
    return text;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// The tunnel grants of the test: the acceptor grants the dialler one port.
struct GrantOnePort final : tunnel::TunnelAccess {
    bool port_allowed(const session::PeerRecord& peer, const session::PeerKey&, std::uint16_t port) override {
        return peer.device_id == k_dialler_id && port == k_http_port;
    }
    std::vector<std::uint16_t> granted_ports(std::int64_t) override { return {}; }
};

// Consent as the user gave it: every channel of the allow-listed peer may open.
struct ConsentGiven final : session::ChannelGate {
    std::optional<std::uint8_t> check(const session::PeerRecord&, const session::PeerKey&, std::uint8_t) override {
        return std::nullopt;
    }
};

// One device's process: its registry without a service, its LAN-direct state over its allow list.
struct Device {
    std::shared_ptr<connect::SessionRegistry> registry;
    std::shared_ptr<lan::LanDirectState> lan;

    Device(std::int64_t id, const fsys::path& folder) {
        connect::ConnectEnv env;
        env.api_access = []() -> api::LinkApiResult<connect::ApiAccess> { return api::link_fail("not_ready"); };
        env.lan_direct_connect = [](std::int64_t peer) -> boost::asio::awaitable<bool> {
            auto connected = co_await lan::lan_try_accept(peer);
            if (!connected) std::printf("lan connect: %s\n", connected.error().to_text().c_str());
            co_return connected.has_value();
        };
        env.link_handles = session::session_registry();
        registry = std::make_shared<connect::SessionRegistry>(std::move(env));
        auto peers = std::make_shared<lan::LanPeers>();
        peers->load(folder);
        connect::LanSessionOptions options;
        options.admission = [](std::int64_t) {
            session::PeerAdmission admission;
            admission.granted.add(grants::GrantFeature::Tunnel);
            return admission;
        };
        lan = std::make_shared<lan::LanDirectState>(peers, connect::lan_session_host(registry, options));
        auto keys = key_of(id);
        lan->set_identity(lan::LanIdentity{"dev" + std::to_string(id), "linux", "0000 0000 0000", id, keys.secret});
        lan::lan_direct_publish(lan);
        tunnel::tunnel_state()->set_access(std::make_shared<GrantOnePort>());
        tunnel::tunnel_state()->set_owner_check(platform::tcp_peer_is_own_user);
        tunnel::tunnel_state()->set_service_check(platform::tcp_service_is_own_or_system);
        session::link_context()->register_service(std::make_shared<tunnel::TunnelChannelService>(tunnel::tunnel_state()));
        session::link_context()->set_gate(std::make_shared<ConsentGiven>());
    }
};

// A host on the LAN that advertises itself as the acceptor (mDNS proves nothing): it answers the
// hello as device 200 and the handshake with noise, as one without the acceptor's key must.
struct Imposter {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    std::atomic<int> dialled{0};  // connections whose hello came from the dialler
    std::thread serving;

    Imposter() {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, k_dialler_address, &at.sin_addr);
        socklen_t size = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return;
        port = ntohs(at.sin_port);
        serving = std::thread([this] {
            for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ::close(fd)) {
                char hello[28];
                if (::recv(fd, hello, sizeof hello, MSG_WAITALL) != sizeof hello) continue;
                if (hello[11] == static_cast<char>(k_dialler_id)) dialled.fetch_add(1);
                std::string answer = "VLD1" + std::string(7, '\0') + static_cast<char>(k_acceptor_id) + std::string(16, 'i');
                write_all(fd, answer);
                char head[4];
                if (::recv(fd, head, sizeof head, MSG_WAITALL) != sizeof head) continue;
                write_all(fd, std::string("\0\0\0\x30", 4) + std::string(48, 'z'));
            }
        });
    }
    ~Imposter() {
        ::shutdown(listener, SHUT_RDWR);
        if (serving.joinable()) serving.join();
        ::close(listener);
    }
};

// What the acceptor's mDNS layer does here: the advertisement goes to a file the dialler reads.
struct FileAdvert final : platform::MdnsResponder {};

void run_acceptor(const fsys::path& dir) {
    test::capture_log();
    Device device(k_acceptor_id, dir / "b");
    auto http = test::ChildProcess::spawn({"/usr/bin/python3", "-m", "http.server", std::to_string(k_http_port), "--bind",
                                           "127.0.0.1", "--directory", (dir / "www").string()});
    ASSERT_TRUE(http) << "python3 http.server";
    ASSERT_TRUE(eventually([] {
        const int fd = tcp_to("127.0.0.1", k_http_port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    })) << "the HTTP server listens";

    platform::MdnsStart mdns = [dir](const platform::MdnsAdvert& advert, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        std::string txt;
        for (const auto& [k, v] : advert.txt) txt += k + "=" + v + " ";
        write_text(dir / "advert", advert.type + " " + advert.instance + " " + std::to_string(advert.port) + " " + txt);
        return std::make_unique<FileAdvert>();
    };
    auto serving = ctx::core_spawn(lan::lan_service_task(device.lan, mdns, [] { return false; }));

    // The dialler's session arrives: serverless, ready, on the LAN path.
    std::shared_ptr<connect::LiveSession> session;
    ASSERT_TRUE(eventually([&] { return (session = device.registry->session_for(k_dialler_id)) != nullptr; }, 30s));
    EXPECT_TRUE(session->session_id().starts_with("lan-")) << session->session_id();
    EXPECT_TRUE(eventually([&] { return session->state() == connect::SessionState::Ready; }));
    EXPECT_EQ(session->link_handle()->path(), noise_tcp::PathCode::LanDirect);

    // The dialler is done (tunnel and hostile callers) and closes the session; it ends here too.
    ASSERT_TRUE(wait_file(dir / "dialler-done", 60s)) << "the dialler finished";
    EXPECT_TRUE(eventually([&] { return session->closing(); }, 30s)) << "the peer's close ends the session";
    EXPECT_TRUE(eventually([&] { return !device.registry->live(k_dialler_id); }));

    // Each hostile caller was refused with its own reason.
    const std::string from = std::string("link lan gelen ") + k_dialler_address + ":";
    for (const char* reason : {": closed", ": proto:lan_magic", ": cap:not_allowed"}) {
        EXPECT_TRUE(eventually([&] {
            const auto log = test::logged_text();
            for (auto at = log.find(from); at != std::string::npos; at = log.find(from, at + 1)) {
                const auto end = log.find('\n', at);
                const auto line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (line.ends_with(reason)) return true;
            }
            return false;
        }, 10s)) << "no log line \"" << from << "<port>" << reason << "\"";
    }
    device.lan->stop();
    EXPECT_TRUE(eventually([&] { return serving.is_ready(); })) << "the service ends on stop";
}

void run_dialler(const fsys::path& dir) {
    Device device(k_dialler_id, dir / "a");

    // Discovery from the acceptor's advertisement, as Avahi would resolve it on the veth address.
    auto advert = wait_file(dir / "advert");
    ASSERT_TRUE(advert) << "the acceptor advertised";
    std::istringstream fields(*advert);
    std::string type, instance;
    std::uint16_t port = 0;
    fields >> type >> instance >> port;
    EXPECT_EQ(type, "_velorn-link._tcp");
    EXPECT_EQ(instance, "vlink-200");
    platform::MdnsResolved found;
    for (std::string kv; fields >> kv;) found.txt[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    found.address = k_acceptor_address;
    found.port = port;
    // Another host advertises itself as the acceptor before the acceptor's own advertisement is
    // resolved, and again at another port after it: each is one more candidate, none replaces it.
    Imposter imposter;
    ASSERT_NE(imposter.port, 0) << "the imposter listens";
    const auto forged = [&](std::uint16_t at) {
        auto f = found;
        f.address = k_dialler_address;
        f.port = at;
        return f;
    };
    const auto no_dial = [] { return false; };
    lan::lan_on_resolved(*device.lan, k_dialler_id, forged(imposter.port), no_dial);
    EXPECT_FALSE(lan::lan_on_resolved(*device.lan, k_dialler_id, found, no_dial))
        << "no dial of its own while the service may be reachable";
    const auto second = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // a port nobody listens at
        sockaddr_in at{};
        at.sin_family = AF_INET;
        socklen_t size = sizeof at;
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), size);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        ::close(fd);
        return ntohs(at.sin_port);
    }();
    lan::lan_on_resolved(*device.lan, k_dialler_id, forged(second), no_dial);
    ASSERT_TRUE(device.lan->discovered(k_acceptor_id));
    EXPECT_EQ(device.lan->discovered(k_acceptor_id)->endpoints.size(), 3u);

    // Hostile callers: each is refused (the acceptor checks its log).
    struct Hostile {
        const char* name;
        std::string bytes;
    };
    std::string stranger = "VLD1";
    for (int i = 0; i < 7; ++i) stranger += '\0';
    stranger += static_cast<char>(99);  // device 99: not in the allow list
    stranger += std::string(16, 'n');
    const std::vector<Hostile> hostile = {
        {"closed unread", ""},
        {"wrong magic", "XLD1" + std::string(24, 'x')},
        {"id not in the allow list", stranger},
    };
    for (const auto& h : hostile) {
        const int fd = tcp_to(k_acceptor_address, port);
        ASSERT_GE(fd, 0) << h.name;
        write_all(fd, h.bytes);
        ::shutdown(fd, SHUT_WR);
        read_to_end(fd);  // the acceptor closes it
        ::close(fd);
    }

    // Connect with no service: the LAN road.
    auto connected = run(connect::link_connect_device(device.registry, k_acceptor_id));
    ASSERT_TRUE(connected) << connected.error().code;
    auto session = device.registry->session_for(k_acceptor_id);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->session_id().starts_with("lan-")) << session->session_id();
    EXPECT_EQ(session->session_id().size(), 4u + 16u);
    EXPECT_EQ(session->state(), connect::SessionState::Ready);
    EXPECT_EQ(session->link_handle()->path(), noise_tcp::PathCode::LanDirect);
    EXPECT_EQ(imposter.dialled.load(), 1) << "the imposter, found first, was tried and refused";
    EXPECT_EQ(device.lan->discovered(k_acceptor_id)->endpoints.front(),
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(k_acceptor_address), port))
        << "the acceptor's own address is dialled first from now on";
    auto refused = run(session->apply_signal(signal::SigIce{"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0", 0}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_text(), "proto:unexpected_signal");

    // A port tunnel to the acceptor's HTTP server; curl through it gets the whole file.
    auto tunnels = tunnel::tunnel_state();
    auto added = run(tunnel::link_tunnel_add(tunnels, k_acceptor_id, "127.0.0.1", 0, k_http_port));
    ASSERT_TRUE(added) << added.error().to_text();
    const auto local = std::to_string(added->local_port);
    const auto fetched = dir / "fetched";
    const auto curl = "curl -s --max-time 30 -o " + fetched.string() + " http://127.0.0.1:" + local + "/big";
    EXPECT_EQ(std::system(curl.c_str()), 0) << curl;
    EXPECT_EQ(read_text(fetched), big_body()) << "curl through the tunnel";

    // A client that half-closes after its request still gets the whole answer.
    const int fd = tcp_to("127.0.0.1", added->local_port);
    ASSERT_GE(fd, 0);
    write_all(fd, "GET /big HTTP/1.0\r\nHost: x\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    const auto answer = read_to_end(fd);
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << answer.size() << " bytes";
    EXPECT_TRUE(answer.substr(head_end + 4) == big_body()) << "body of " << answer.size() - head_end - 4 << " bytes";

    // Refused: a port the acceptor did not grant, and a listener that is not on loopback.
    auto other = run(tunnel::link_tunnel_add(tunnels, k_acceptor_id, "127.0.0.1", 0, k_other_port));
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().to_text().find("not_granted"), std::string::npos) << other.error().to_text();
    auto open_bind = run(tunnel::link_tunnel_add(tunnels, k_acceptor_id, k_dialler_address, 0, k_http_port));
    ASSERT_FALSE(open_bind);
    EXPECT_EQ(open_bind.error().to_text(), "bad_bind");
    // Both connections ended (conns counts open ones); the answers were counted as bytes down.
    std::vector<tunnel::TunnelStat> stats;
    EXPECT_TRUE(eventually([&] {
        stats = tunnel::link_tunnels_list(*tunnels);
        return stats.size() == 1 && stats[0].conns == 0;
    }));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_GE(stats[0].bytes_down, 2 * k_big_size);

    run(session->close(connect::CloseCause::local()));
    EXPECT_FALSE(device.registry->live(k_acceptor_id));
    write_text(dir / "dialler-done", "1");
}

// The LAN-direct service's side of a handshake, as a recording host: the links it would open.
struct Opened final : lan::LanSessionHost {
    bool session_live(std::int64_t) override { return false; }
    bool session_open(lan::LanSessionStart start) override {
        // A dialled session speaks first, as a real one's keep-alive does: the acceptor waits for it.
        if (start.dialled) (void)ctx::core_spawn(start.link->send({1}));
        std::lock_guard lock(mutex);
        links.push_back(std::move(start.link));
        return true;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return links.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<noise_tcp::NoiseTcpLink>> links;
};

constexpr const char* k_stranger_addresses[] = {"10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.14"};

int tcp_from(const char* from, const char* to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &at.sin_addr);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &dest.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::shared_ptr<lan::LanDirectState> lan_device(std::int64_t id, const fsys::path& folder,
                                                std::shared_ptr<lan::LanSessionHost> host, lan::LanTimings timings = {}) {
    auto peers = std::make_shared<lan::LanPeers>();
    peers->load(folder);
    auto state = std::make_shared<lan::LanDirectState>(peers, std::move(host), timings);
    state->set_identity(lan::LanIdentity{"dev" + std::to_string(id), "linux", "0000 0000 0000", id, key_of(id).secret});
    return state;
}

// One host of the LAN runs the service; a stranger with addresses of its own (`from`) takes every
// handshake place it can, `tries` connections from each address, each saying the hello of a listed
// device (its id is in that device's advertisement) and then never its part of the handshake. The
// user's own device, dialling while they stall, still links.
void crowd_and_link(const fsys::path& dir, std::span<const char* const> from, int tries,
                    std::chrono::milliseconds stall_grace, std::size_t held) {
    test::capture_log();
    const char* host_address = test::k_netns_first_address;
    auto accepted = std::make_shared<Opened>();
    lan::LanTimings timings;
    timings.stall_grace = stall_grace;
    auto acceptor = lan_device(k_acceptor_id, dir / "b", accepted, timings);
    std::atomic<std::uint16_t> port{0};
    platform::MdnsStart mdns = [&port](const platform::MdnsAdvert& advert, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        port.store(advert.port);
        return std::make_unique<FileAdvert>();
    };
    auto serving = ctx::core_spawn(lan::lan_service_task(acceptor, mdns, [] { return false; }));
    ASSERT_TRUE(eventually([&] { return port.load() != 0; })) << "the service listens";

    const std::string hello = "VLD1" + std::string(7, '\0') + static_cast<char>(k_dialler_id) + std::string(16, 's');
    std::vector<int> stalling;
    for (const char* address : from) {
        for (int i = 0; i < tries; ++i) {
            const int fd = tcp_from(address, host_address, port.load());
            ASSERT_GE(fd, 0) << address;
            write_all(fd, hello);
            // One at a time: the service has answered this one's hello, or closed it unheard, before
            // the next comes.
            char answer[lan::k_hello_len];
            const auto got = ::recv(fd, answer, sizeof answer, MSG_WAITALL);
            if (got == static_cast<ssize_t>(sizeof answer))
                stalling.push_back(fd);
            else
                ::close(fd);
        }
    }
    EXPECT_EQ(acceptor->incoming.taken(), held) << "handshakes the stranger holds";

    auto dialled = std::make_shared<Opened>();
    auto dialler = lan_device(k_dialler_id, dir / "a", dialled);
    dialler->set_discovered(k_acceptor_id, lan::LanAddresses{{{boost::asio::ip::make_address(host_address), port.load()}}});
    auto linked = run(lan::lan_direct_connect(dialler, k_acceptor_id));
    EXPECT_TRUE(linked) << linked.error().to_text();
    EXPECT_EQ(dialled.get()->count(), 1u);
    EXPECT_TRUE(eventually([&] { return accepted->count() == 1; })) << "the acceptor opened the session";
    EXPECT_TRUE(acceptor->known_caller(boost::asio::ip::make_address(host_address)))
        << "the address the device proved itself from";

    for (const int fd : stalling) ::close(fd);
    acceptor->stop();
    EXPECT_TRUE(eventually([&] { return serving.is_ready(); })) << "the service ends on stop";
    EXPECT_TRUE(eventually([&] { return acceptor->incoming.taken() == 0; })) << "every stalled handshake ended";
}

constexpr const char* k_blackholed_address = "10.77.0.9";

// One host of the LAN runs the service; the dialler knows the device at two candidates, first an
// address whose packets go nowhere, then the service's. The dial does not wait out the dead one's
// connect: the live one links, and the dead one, cancelled rather than failed, stays a candidate.
void run_blackholed(const fsys::path& dir) {
    test::capture_log();
    auto accepted = std::make_shared<Opened>();
    auto acceptor = lan_device(k_acceptor_id, dir / "b", accepted);
    std::atomic<std::uint16_t> port{0};
    platform::MdnsStart mdns = [&port](const platform::MdnsAdvert& advert, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        port.store(advert.port);
        return std::make_unique<FileAdvert>();
    };
    auto serving = ctx::core_spawn(lan::lan_service_task(acceptor, mdns, [] { return false; }));
    ASSERT_TRUE(eventually([&] { return port.load() != 0; })) << "the service listens";

    lan::LanTimings timings;
    timings.connect_each = 20s;  // far beyond what the live candidate needs
    auto dialled = std::make_shared<Opened>();
    auto dialler = lan_device(k_dialler_id, dir / "a", dialled, timings);
    const boost::asio::ip::tcp::endpoint dead(boost::asio::ip::make_address(k_blackholed_address), port.load());
    const boost::asio::ip::tcp::endpoint live(boost::asio::ip::make_address(test::k_netns_first_address), port.load());
    dialler->set_discovered(k_acceptor_id, lan::LanAddresses{{dead, live}});
    auto linked = run(lan::lan_direct_connect(dialler, k_acceptor_id));
    EXPECT_TRUE(linked) << linked.error().to_text();
    EXPECT_EQ(dialled->count(), 1u);
    EXPECT_TRUE(eventually([&] { return accepted->count() == 1; })) << "the acceptor opened the session";
    ASSERT_TRUE(dialler->discovered(k_acceptor_id));
    EXPECT_EQ(dialler->discovered(k_acceptor_id)->endpoints, (std::vector{live, dead}))
        << "the live candidate first from now on; the dead one was not waited out";

    acceptor->stop();
    EXPECT_TRUE(eventually([&] { return serving.is_ready(); })) << "the service ends on stop";
}

// Hosts on the LAN that advertise themselves as the acceptor, answer the hello as device 200 and then
// say nothing: each takes the dialler's first handshake message and never answers it.
struct Stallers {
    std::vector<int> listeners;
    std::vector<std::uint16_t> ports;
    std::vector<std::thread> serving;
    std::mutex mutex;
    std::vector<int> held;  // connections whose handshake waits for ever

    explicit Stallers(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            ::inet_pton(AF_INET, test::k_netns_first_address, &at.sin_addr);
            socklen_t size = sizeof at;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
                ::close(fd);
                continue;
            }
            listeners.push_back(fd);
            ports.push_back(ntohs(at.sin_port));
            serving.emplace_back([this, fd] {
                for (int conn; (conn = ::accept(fd, nullptr, nullptr)) >= 0;) {
                    char hello[lan::k_hello_len];
                    if (::recv(conn, hello, sizeof hello, MSG_WAITALL) == sizeof hello)
                        write_all(conn, "VLD1" + std::string(7, '\0') + static_cast<char>(k_acceptor_id) + std::string(16, 'w'));
                    std::lock_guard lock(mutex);
                    held.push_back(conn);
                }
            });
        }
    }
    ~Stallers() {
        for (const int fd : listeners) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : serving) t.join();
        for (const int fd : listeners) ::close(fd);
        for (const int fd : held) ::close(fd);
    }
};

// The dialler knows the device at seven candidates that answer the hello and stall, found before the
// device's own: each stalled handshake gives the next its turn after a moment, so the device's own
// candidate links long before any of them would have been waited out; and a dial of stallers only
// ends at its bound.
void run_stalled(const fsys::path& dir) {
    test::capture_log();
    auto accepted = std::make_shared<Opened>();
    auto acceptor = lan_device(k_acceptor_id, dir / "b", accepted);
    std::atomic<std::uint16_t> port{0};
    platform::MdnsStart mdns = [&port](const platform::MdnsAdvert& advert, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        port.store(advert.port);
        return std::make_unique<FileAdvert>();
    };
    auto serving = ctx::core_spawn(lan::lan_service_task(acceptor, mdns, [] { return false; }));
    ASSERT_TRUE(eventually([&] { return port.load() != 0; })) << "the service listens";

    Stallers stallers(7);
    ASSERT_EQ(stallers.ports.size(), 7u) << "the stallers listen";
    const auto address = boost::asio::ip::make_address(test::k_netns_first_address);
    std::vector<boost::asio::ip::tcp::endpoint> stalling;
    for (const auto at : stallers.ports) stalling.emplace_back(address, at);
    const boost::asio::ip::tcp::endpoint live(address, port.load());

    struct Case {
        const char* what;
        bool with_live;
        std::chrono::milliseconds dial_total;
    };
    const Case cases[] = {
        {"the device behind seven stallers", true, 20s},
        {"seven stallers only", false, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lan::LanTimings timings;
        timings.handshake_turn = 200ms;
        timings.dial_total = c.dial_total;
        auto dialled = std::make_shared<Opened>();
        auto dialler = lan_device(k_dialler_id, dir / "a", dialled, timings);
        auto candidates = stalling;
        if (c.with_live) candidates.push_back(live);
        dialler->set_discovered(k_acceptor_id, lan::LanAddresses{candidates});
        const auto began = std::chrono::steady_clock::now();
        auto linked = run(lan::lan_direct_connect(dialler, k_acceptor_id));
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took, noise_tcp::k_handshake_wait) << "no stalled handshake was waited out";
        if (c.with_live) {
            EXPECT_TRUE(linked) << linked.error().to_text();
            EXPECT_EQ(dialled->count(), 1u);
            EXPECT_TRUE(eventually([&] { return accepted->count() == 1; })) << "the acceptor opened the session";
        } else {
            ASSERT_FALSE(linked);
            EXPECT_EQ(linked.error().to_text(), "timeout");
            EXPECT_EQ(dialled->count(), 0u);
        }
    }

    acceptor->stop();
    EXPECT_TRUE(eventually([&] { return serving.is_ready(); })) << "the service ends on stop";
}

// The child processes' entry: runs only when the parent starts it in its namespace.
TEST(LanNetnsDevice, DISABLED_Role) {
    const char* role = std::getenv("VELORN_LAN_NETNS_ROLE");
    const char* dir = std::getenv("VELORN_LAN_NETNS_DIR");
    if (!role || !dir) GTEST_SKIP() << "started by the LanNetns tests only";
    if (std::string_view(role) == "acceptor")
        run_acceptor(dir);
    else if (std::string_view(role) == "crowded")
        // A stalled caller's place may be cut as soon as another needs it.
        crowd_and_link(dir, k_stranger_addresses, 2, 0ms, lan::k_max_incoming - lan::k_kept_for_known);
    else if (std::string_view(role) == "one_address")
        // No place is cut: only the bound of one address leaves room.
        crowd_and_link(dir, std::span(k_stranger_addresses, 1), 20, 1h, lan::k_max_incoming_per_host);
    else if (std::string_view(role) == "blackholed")
        run_blackholed(dir);
    else if (std::string_view(role) == "stalled")
        run_stalled(dir);
    else
        run_dialler(dir);
}

struct Finished {
    int status = -1;
    std::string output;
};

Finished finish(test::ChildProcess& child) {
    Finished f;
    for (;;) {
        auto line = child.read_line(90s);
        if (!line) break;
        f.output += *line + "\n";
    }
    f.status = child.stop(5s);
    return f;
}

TEST(LanNetns, TwoDevicesLinkWithoutTheService) {
    if (test::system_program("curl").empty() || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs curl and /usr/bin/python3";
    auto made = test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);

    test::TempHome home;
    const auto dir = home.root() / "lan";
    fsys::create_directories(dir / "a");
    fsys::create_directories(dir / "b");
    fsys::create_directories(dir / "www");
    write_text(dir / "a" / "link_lan.json", "{\"devices\":{" + allow_entry(k_acceptor_id, "acceptor") + "}}");
    write_text(dir / "b" / "link_lan.json", "{\"devices\":{" + allow_entry(k_dialler_id, "dialler") + "}}");
    write_text(dir / "www" / "big", big_body());

    const std::vector<std::string> self = {test::self_executable(), "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=LanNetnsDevice.DISABLED_Role"};
    auto start = [&](bool first, const char* role) {
        ::setenv("VELORN_LAN_NETNS_ROLE", role, 1);
        ::setenv("VELORN_LAN_NETNS_DIR", dir.c_str(), 1);
        auto child = test::ChildProcess::spawn(first ? pair.in_first(self) : pair.in_second(self));
        ::unsetenv("VELORN_LAN_NETNS_ROLE");
        ::unsetenv("VELORN_LAN_NETNS_DIR");
        return child;
    };
    auto acceptor = start(false, "acceptor");
    ASSERT_TRUE(acceptor);
    auto dialler = start(true, "dialler");
    ASSERT_TRUE(dialler);

    // Output is read to the end one child at a time; each ends by itself within its bounds.
    auto dialled = finish(**dialler);
    auto accepted = finish(**acceptor);
    EXPECT_TRUE(WIFEXITED(dialled.status) && WEXITSTATUS(dialled.status) == 0)
        << "dialler " << test::describe_exit(dialled.status) << ":\n" << dialled.output;
    EXPECT_TRUE(WIFEXITED(accepted.status) && WEXITSTATUS(accepted.status) == 0)
        << "acceptor " << test::describe_exit(accepted.status) << ":\n" << accepted.output;
    EXPECT_NE(dialled.output.find("[  PASSED  ] 1 test"), std::string::npos) << dialled.output;
    EXPECT_NE(accepted.output.find("[  PASSED  ] 1 test"), std::string::npos) << accepted.output;
}

// A role run alone in the first namespace, with the allow lists of both devices written.
void run_alone(test::NetnsPair& pair, const char* role) {
    test::TempHome home;
    const auto dir = home.root() / "lan";
    fsys::create_directories(dir / "a");
    fsys::create_directories(dir / "b");
    write_text(dir / "a" / "link_lan.json", "{\"devices\":{" + allow_entry(k_acceptor_id, "acceptor") + "}}");
    write_text(dir / "b" / "link_lan.json", "{\"devices\":{" + allow_entry(k_dialler_id, "dialler") + "}}");
    ::setenv("VELORN_LAN_NETNS_ROLE", role, 1);
    ::setenv("VELORN_LAN_NETNS_DIR", dir.c_str(), 1);
    auto child = test::ChildProcess::spawn(pair.in_first({test::self_executable(), "--gtest_also_run_disabled_tests",
                                                          "--gtest_filter=LanNetnsDevice.DISABLED_Role"}));
    ::unsetenv("VELORN_LAN_NETNS_ROLE");
    ::unsetenv("VELORN_LAN_NETNS_DIR");
    ASSERT_TRUE(child);
    auto ran = finish(**child);
    EXPECT_TRUE(WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0) << test::describe_exit(ran.status) << ":\n" << ran.output;
    EXPECT_NE(ran.output.find("[  PASSED  ] 1 test"), std::string::npos) << ran.output;
}

// The stranger's roles: many addresses, each holding its share of the places, and one address trying
// again and again.
class LanNetnsCrowd : public ::testing::TestWithParam<const char*> {};

TEST_P(LanNetnsCrowd, AStrangerStallingHandshakesLeavesRoomForTheUsersDevice) {
    auto made = test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);
    for (const char* address : k_stranger_addresses) ASSERT_TRUE(pair.add_address(true, std::string(address) + "/24"));
    run_alone(pair, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Roles, LanNetnsCrowd, ::testing::Values("crowded", "one_address"));

TEST(LanNetns, StallingCandidatesDoNotHoldUpTheDial) {
    auto made = test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    run_alone(*std::get<std::unique_ptr<test::NetnsPair>>(made), "stalled");
}

TEST(LanNetns, ADeadCandidateDoesNotHoldUpTheLiveOne) {
    auto made = test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<test::NetnsPair>>(made);
    ASSERT_TRUE(pair.blackhole(true, k_blackholed_address));
    run_alone(pair, "blackholed");
}

}  // namespace lan_netns_test
}  // namespace velorn::core::link
