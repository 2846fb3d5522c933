// Throughput between two devices on one LAN (two network namespaces joined by a veth pair, made by
// the benchmark; root only): the LAN-direct Noise TCP link, the bulk line (a bulk frame line with its
// writer task over its own Noise TCP link, as a session attaches it), a port tunnel over a
// serverless LAN session, and a WebRTC data channel (64 KiB messages), each beside plain TCP between the same two namespaces measured by iperf3. 64 MiB from the
// first namespace to the second per iteration, timed until the far side confirmed all of it.
// The tunnel is also put beside the bare Noise link it rides (the line's own figure in the same run),
// and beside that link behind two plain TCP forwarders, one on each device, which have the tunnel's
// two extra loopback hops: the tunnel's own cost is its figure over the forwarders'. A 64-byte round
// trip through the tunnel to an echo on the far device is put beside one over plain TCP to the same echo.
//
// The executable runs three ways: started by bench/run it makes the namespaces, starts iperf3's
// server and a copy of itself as the far device in the second namespace, and runs the cases in a
// copy of itself in the first.

#include <benchmark/benchmark.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/rtc_side.hpp"
#include "bench/turns.hpp"
#include "core/src/ctx/app_runtimes.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/lan_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/lan/service.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/frame_line.hpp"
#include "core/src/link/session/line_tasks.hpp"
#include "core/src/link/session/pipe_line.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/tunnel/async_queue.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"
#include "platform/include/socket_owner.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
using namespace velorn::core;
using namespace velorn::core::link;
using namespace std::chrono_literals;

constexpr std::int64_t k_near_id = 100;
constexpr std::int64_t k_far_id = 200;
constexpr std::uint16_t k_noise_port = 7001;  // the far device's Noise TCP sink
constexpr std::uint16_t k_sink_port = 7002;   // the far device's TCP sink behind the tunnel
constexpr std::uint16_t k_signal_port = 7003;  // the far device's WebRTC signalling
constexpr std::uint16_t k_forward_port = 7004;  // the far device's Noise-to-TCP forwarder
constexpr std::uint16_t k_echo_port = 7005;     // the far device's echo, on loopback and its LAN address
constexpr std::uint16_t k_iperf_port = 5201;
constexpr std::size_t k_forward_read = 63'999;  // one forwarder read: the most one sealed Noise piece holds
constexpr std::size_t k_rtc_message = 64 * 1024;
constexpr std::uint64_t k_rtc_high_water = 256 * 1024;
constexpr std::uint64_t k_rtc_low_water = 128 * 1024;
constexpr std::size_t k_total = 64 * 1024 * 1024;
constexpr std::size_t k_message = 1024 * 1024;  // below the Noise link's message limit
constexpr std::size_t k_echo_size = 64;
constexpr int k_echo_turns = 2000;  // round trips per iteration
const noise_tcp::Bytes k_prologue{'l', 'a', 'n', '-', 'b', 'e', 'n', 'c', 'h'};

noise::KeyPair lan_bench_key(std::int64_t id) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(static_cast<std::uint8_t>(id));
    return noise::KeyPair::from_secret(noise::SecretKey(bytes));
}

std::string lan_bench_allow(std::int64_t id) {
    ctx::Key32 k{};
    const auto pair = lan_bench_key(id);
    std::copy(pair.public_key.begin(), pair.public_key.end(), k.begin());
    return "{\"devices\":{\"" + std::to_string(id) + R"(":{"pk":")" + grants::key_text(k) +
           R"(","name":"bench","platform":"linux","at":1}}})";
}

void write_file(const fsys::path& path, const std::string& text) {
    const auto temp = path.string() + ".part";
    std::ofstream(temp, std::ios::binary) << text;
    fsys::rename(temp, path);
}

std::optional<std::string> read_file_when_there(const fsys::path& path, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream out;
            out << in.rdbuf();
            return out.str();
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

int tcp_listen(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Both devices: a registry without a service and the LAN-direct state over the other's allow entry.
struct BenchDevice {
    std::shared_ptr<connect::SessionRegistry> registry;
    std::shared_ptr<lan::LanDirectState> lan;
};

struct BenchGate final : session::ChannelGate {
    std::optional<std::uint8_t> check(const session::PeerRecord&, const session::PeerKey&, std::uint8_t) override {
        return std::nullopt;
    }
};

struct BenchAccess final : tunnel::TunnelAccess {
    bool port_allowed(const session::PeerRecord& peer, const session::PeerKey&, std::uint16_t port) override {
        return peer.device_id == k_near_id && (port == k_sink_port || port == k_echo_port);
    }
    std::vector<std::uint16_t> granted_ports(std::int64_t) override { return {}; }
};

BenchDevice bench_device(std::int64_t id, std::int64_t peer, const fsys::path& folder) {
    fsys::create_directories(folder);
    write_file(folder / "link_lan.json", lan_bench_allow(peer));
    connect::ConnectEnv env;
    env.api_access = []() -> api::LinkApiResult<connect::ApiAccess> { return api::link_fail("not_ready"); };
    env.lan_direct_connect = [](std::int64_t device) -> asio::awaitable<bool> {
        auto connected = co_await lan::lan_try_accept(device);
        co_return connected.has_value();
    };
    env.link_handles = session::session_registry();
    BenchDevice d;
    d.registry = std::make_shared<connect::SessionRegistry>(std::move(env));
    auto peers = std::make_shared<lan::LanPeers>();
    peers->load(folder);
    connect::LanSessionOptions options;
    options.admission = [](std::int64_t) {
        session::PeerAdmission admission;
        admission.granted.add(grants::GrantFeature::Tunnel);
        return admission;
    };
    d.lan = std::make_shared<lan::LanDirectState>(peers, connect::lan_session_host(d.registry, options));
    d.lan->set_identity(lan::LanIdentity{"bench", "linux", "0000 0000 0000", id, lan_bench_key(id).secret});
    lan::lan_direct_publish(d.lan);
    tunnel::tunnel_state()->set_access(std::make_shared<BenchAccess>());
    // As the application does: the tunnel's listener serves only this user's programs.
    tunnel::tunnel_state()->set_owner_check(velorn::platform::tcp_peer_is_own_user);
    tunnel::tunnel_state()->set_service_check(velorn::platform::tcp_service_is_own_or_system);
    session::link_context()->register_service(std::make_shared<tunnel::TunnelChannelService>(tunnel::tunnel_state()));
    session::link_context()->set_gate(std::make_shared<BenchGate>());
    return d;
}

const noise::KeyPair& far_pair() {
    static const noise::KeyPair pair = lan_bench_key(k_far_id);
    return pair;
}
const noise::KeyPair& near_pair() {
    static const noise::KeyPair pair = lan_bench_key(k_near_id);
    return pair;
}

// The far device's end of a near device's Noise link on `socket`; none when the handshake failed.
asio::awaitable<std::shared_ptr<noise_tcp::NoiseTcpLink>> far_link(asio::ip::tcp::socket socket) {
    // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
    noise::SecretKey secret = far_pair().secret;
    noise::PublicKey peer{};
    std::copy(near_pair().public_key.begin(), near_pair().public_key.end(), peer.begin());
    auto handshake = noise_tcp::noise_tcp_handshake(std::move(socket), std::move(secret), peer, k_prologue, {}, false,
                                                    noise_tcp::PathCode::LanDirect);
    auto opened = co_await std::move(handshake);
    co_return opened ? opened->link : nullptr;
}

// The far device's Noise sink: each connection's messages are received; after every k_total bytes
// one byte goes back.
asio::awaitable<void> noise_sink(asio::ip::tcp::socket socket) {
    auto link = co_await far_link(std::move(socket));
    if (!link) co_return;
    std::size_t got = 0;
    for (;;) {
        auto message = co_await link->recv();
        if (!message) co_return;
        got += message->size();
        if (got >= k_total) {
            got -= k_total;
            noise_tcp::Bytes ack{1};
            auto sent = co_await link->send(std::move(ack));
            if (!sent) co_return;
        }
    }
}

// Accepts on `address`:`port` (0: any free port) on a thread of its own for the process's life, each
// connection (its socket on `rt`) handed to `serve`; the port it listens on.
template <class Serve>
std::uint16_t accept_each(const char* address, std::uint16_t port, Serve serve,
                          ctx::RuntimeHandle rt = ctx::core_runtime_handle()) {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt.io(), asio::ip::tcp::endpoint{asio::ip::make_address(address), port});
    const auto bound = acceptor->local_endpoint().port();
    std::thread([acceptor, serve, rt] {
        for (;;) {
            boost::system::error_code ec;
            asio::ip::tcp::socket s(rt.io());
            acceptor->accept(s, ec);
            if (ec) return;
            serve(std::move(s));
        }
    }).detach();
    return bound;
}

// A plain forwarder's direction in two stages, as a relay with a reader and a writer thread has them: one
// coroutine reads into the hand-off (at most k_forward_queue buffers), another writes from it, each on
// a strand of its own.
constexpr std::size_t k_forward_queue = 16;
struct Handoff {
    tunnel::AsyncQueue<noise_tcp::Bytes> queue;
    ctx::WakeSignal room;

    asio::awaitable<bool> put(noise_tcp::Bytes buffer) {
        for (;;) {
            auto woken = room.wait();  // before the check: a take in between is not missed
            if (queue.size() < k_forward_queue) break;
            co_await ctx::async_join(woken);
        }
        co_return queue.push(std::move(buffer));
    }
    asio::awaitable<std::optional<noise_tcp::Bytes>> take() {
        auto item = co_await queue.pop();
        room.wake_all();
        co_return item;
    }
};

using SharedSocket = std::shared_ptr<asio::ip::tcp::socket>;
using SharedLink = std::shared_ptr<noise_tcp::NoiseTcpLink>;

asio::awaitable<void> forward_read_tcp(SharedSocket from, std::shared_ptr<Handoff> h) {
    for (;;) {
        noise_tcp::Bytes buffer(k_forward_read);
        boost::system::error_code ec;
        const auto n = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        buffer.resize(n);
        if (!co_await h->put(std::move(buffer))) break;
    }
    h->queue.close();
}
asio::awaitable<void> forward_send_link(std::shared_ptr<Handoff> h, SharedLink to) {
    while (auto buffer = co_await h->take())
        if (!co_await to->send(std::move(*buffer))) break;
    to->shutdown();
}
asio::awaitable<void> forward_recv_link(SharedLink from, std::shared_ptr<Handoff> h) {
    for (;;) {
        auto message = co_await from->recv();
        if (!message || !co_await h->put(std::move(*message))) break;
    }
    h->queue.close();
}
asio::awaitable<void> forward_write_tcp(std::shared_ptr<Handoff> h, SharedSocket to) {
    while (auto buffer = co_await h->take()) {
        boost::system::error_code ec;
        co_await asio::async_write(*to, asio::buffer(*buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The forwarders' own two workers, as a relay with a reader and a writer thread has them (the
// application's runtime is not theirs to share).
const ctx::RuntimeHandle& forwarder_runtime() {
    static const auto runtime = [] {
        std::string error;
        auto rt = ctx::Runtime::start({.thread_name = "bench-forward", .workers = 2}, &error);
        if (!rt) {
            std::fprintf(stderr, "bench lan_link: %s\n", error.c_str());
            std::_Exit(1);
        }
        return rt.release();  // for the process's life
    }();
    static const ctx::RuntimeHandle handle = runtime->handle();
    return handle;
}

// Both directions of one forwarded connection, each in its two stages.
void forward_both(asio::ip::tcp::socket socket, SharedLink link) {
    auto& io = forwarder_runtime().io();
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    auto up = std::make_shared<Handoff>();
    auto down = std::make_shared<Handoff>();
    asio::co_spawn(asio::make_strand(io), forward_read_tcp(shared, up), asio::detached);
    asio::co_spawn(asio::make_strand(io), forward_send_link(up, link), asio::detached);
    asio::co_spawn(asio::make_strand(io), forward_recv_link(link, down), asio::detached);
    asio::co_spawn(asio::make_strand(io), forward_write_tcp(down, shared), asio::detached);
}

// The far device's forwarder: each Noise connection goes on to the plain sink over loopback TCP.
asio::awaitable<void> far_forwarder(asio::ip::tcp::socket socket) {
    auto link = co_await far_link(std::move(socket));
    if (!link) co_return;
    asio::ip::tcp::socket sink(forwarder_runtime().io());
    boost::system::error_code ec;
    co_await sink.async_connect({asio::ip::make_address("127.0.0.1"), k_sink_port},
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    forward_both(std::move(sink), link);
}

// The far device's plain sink behind the tunnel: reads an 8-byte length, that many bytes, answers one.
void plain_sink(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] {
            std::uint64_t want = 0;
            std::size_t have = 0;
            std::vector<char> buffer(1 << 20);
            while (have < sizeof want) {
                const auto n = ::read(fd, reinterpret_cast<char*>(&want) + have, sizeof want - have);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
            }
            std::uint64_t got = 0;
            while (got < want) {
                const auto n = ::read(fd, buffer.data(), buffer.size());
                if (n <= 0) break;
                got += static_cast<std::uint64_t>(n);
            }
            write_all(fd, "k", 1);
            ::close(fd);
        }).detach();
    }
}

// The far device's echo: every read is written back, on a thread per connection.
void echo_server(int listener) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd] {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                if (!write_all(fd, buffer, static_cast<std::size_t>(n))) break;
            ::close(fd);
        }).detach();
    }
}

// The far device's data channel peer, one per signalling connection: answers the offer and tells
// after every k_total bytes received.
void rtc_peer(int fd) {
    velorn::bench::rtc_side::SignalFrames signal(fd);
    std::atomic<std::uint64_t> received{0};
    {
        velorn::bench::rtc_side::RtcSide side;
        velorn::core::link::rtc::ChannelEvents events;
        events.on_message = [&](std::vector<std::uint8_t> m) {
            const auto before = received.fetch_add(m.size());
            if ((before + m.size()) / k_total > before / k_total) signal.send('D', {});
        };
        if (side.start(signal, std::move(events), k_rtc_low_water, velorn::core::link::rtc::Networks::WithoutLoopback)) {
            while (auto frame = signal.receive()) {
                auto& [type, body] = *frame;
                if (type == 'O') {
                    if (!side.run(side.pc->set_remote_description({velorn::core::link::rtc::SdpType::Offer, body, {}}))) break;
                    auto answer = side.run(side.pc->create_answer());
                    if (!answer || !side.run(side.pc->set_local_description(*answer))) break;
                    signal.send('A', answer->sdp);
                } else if (type == 'C') {
                    side.run(side.pc->add_remote_candidate(velorn::bench::rtc_side::candidate_from(body)));
                }
            }
        }
    }
    ::close(fd);
}

// The runtimes as the application sets them up; they live until the process ends.
void start_runtimes() {
    std::string error;
    static auto runtimes = ctx::start_app_runtimes(&error);
    if (!runtimes) {
        std::fprintf(stderr, "bench lan_link: %s\n", error.c_str());
        std::_Exit(1);
    }
}

int run_far(const fsys::path& dir) {
    start_runtimes();
    auto device = bench_device(k_far_id, k_near_id, dir / "far");
    velorn::platform::MdnsStart mdns = [dir](const velorn::platform::MdnsAdvert& advert, velorn::platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<velorn::platform::MdnsResponder>, std::string> {
        write_file(dir / "advert", std::to_string(advert.port));
        return std::make_unique<velorn::platform::MdnsResponder>();
    };
    ctx::spawn_on(ctx::link_runtime_handle(), lan::lan_service_task(device.lan, mdns, [] { return false; }));
    const int sink = tcp_listen("127.0.0.1", k_sink_port);
    if (sink < 0) return 1;
    std::thread(plain_sink, sink).detach();
    for (const char* address : {"127.0.0.1", velorn::test::k_netns_second_address}) {
        const int echo = tcp_listen(address, k_echo_port);
        if (echo < 0) return 1;
        std::thread(echo_server, echo).detach();
    }
    const int signal = tcp_listen(velorn::test::k_netns_second_address, k_signal_port);
    if (signal < 0) return 1;
    std::thread([signal] {
        for (int fd; (fd = ::accept4(signal, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) std::thread(rtc_peer, fd).detach();
    }).detach();
    accept_each(velorn::test::k_netns_second_address, k_noise_port,
                [](asio::ip::tcp::socket s) { ctx::spawn_on(ctx::link_runtime_handle(), noise_sink(std::move(s))); },
                ctx::link_runtime_handle());
    accept_each(velorn::test::k_netns_second_address, k_forward_port,
                [](asio::ip::tcp::socket s) { ctx::spawn_on(forwarder_runtime(), far_forwarder(std::move(s))); },
                forwarder_runtime());
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);  // until the parent closes its end
    std::_Exit(0);
}

// The near device: the Noise link and the tunnel set up once for all rounds.
struct Near {
    BenchDevice device;
    std::shared_ptr<noise_tcp::NoiseTcpLink> noise;
    std::shared_ptr<session::FrameLine> bulk;
    std::uint16_t tunnel_port = 0;
    std::uint16_t echo_tunnel_port = 0;  // the tunnel to the far device's loopback echo
    std::uint16_t forward_port = 0;  // the near device's TCP-to-Noise forwarder
    std::string error;
    std::unique_ptr<velorn::bench::rtc_side::SignalFrames> signal;
    std::unique_ptr<velorn::bench::rtc_side::RtcSide> rtc;
    std::string rtc_error;
};

// A Noise TCP link to the far device's sink (or forwarder).
// Its socket on `rt`: the bare link where the application runs a LAN session's link, the bulk line's
// and the forwarders' where theirs run.
std::shared_ptr<noise_tcp::NoiseTcpLink> open_noise_link(std::uint16_t port, const ctx::RuntimeHandle& rt) {
    auto& io = rt.io();
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address(velorn::test::k_netns_second_address), port}, ec);
    if (ec) return nullptr;
    auto opened = ctx::core_spawn(noise_tcp::noise_tcp_handshake(std::move(socket), lan_bench_key(k_near_id).secret,
                                                                 lan_bench_key(k_far_id).public_key, k_prologue, {}, true,
                                                                 noise_tcp::PathCode::LanDirect))
                      .join();
    if (!opened || !*opened) return nullptr;
    return (**opened).link;
}
Near* g_near = nullptr;

// The near device's forwarder: each loopback connection goes on over a Noise link of its own to the
// far device's forwarder. Returns the port it listens on.
std::uint16_t start_near_forwarder() {
    return accept_each("127.0.0.1", 0, [](asio::ip::tcp::socket s) {
        if (auto link = open_noise_link(k_forward_port, forwarder_runtime())) forward_both(std::move(s), link);
    }, forwarder_runtime());
}

// The data channel to the far device's peer; an error text when it did not open.
std::string set_up_rtc(Near& near) {
    namespace lr = velorn::core::link::rtc;
    const int fd = velorn::test::tcp_to(velorn::test::k_netns_second_address, k_signal_port);
    if (fd < 0) return "signalling unreachable";
    near.signal = std::make_unique<velorn::bench::rtc_side::SignalFrames>(fd);
    near.rtc = std::make_unique<velorn::bench::rtc_side::RtcSide>();
    auto* side = near.rtc.get();
    auto* signal = near.signal.get();
    if (!side->start(*signal, {}, k_rtc_low_water, lr::Networks::WithoutLoopback)) return "WebRTC engine did not start";
    std::thread([side, signal] {
        while (auto frame = signal->receive()) {
            auto& [type, body] = *frame;
            if (type == 'A') {
                side->run(side->pc->set_remote_description({lr::SdpType::Answer, body, {}}));
            } else if (type == 'C') {
                side->run(side->pc->add_remote_candidate(velorn::bench::rtc_side::candidate_from(body)));
            } else if (type == 'D') {
                std::lock_guard lock(side->mutex);
                ++side->rounds_done;
                side->cv.notify_all();
            }
        }
        std::lock_guard lock(side->mutex);
        side->failed = true;
        side->cv.notify_all();
    }).detach();
    auto offer = side->run(side->pc->create_offer());
    if (!offer || !side->run(side->pc->set_local_description(*offer))) return "no offer";
    signal->send('O', offer->sdp);
    return side->wait_open() ? std::string() : "the data channel did not open";
}

Near set_up_near(const fsys::path& dir) {
    Near near;
    near.device = bench_device(k_near_id, k_far_id, dir / "near");
    auto advert = read_file_when_there(dir / "advert", 30s);
    if (!advert) {
        near.error = "the far device did not advertise";
        return near;
    }
    near.device.lan->set_discovered(
        k_far_id, lan::LanAddresses{{{asio::ip::make_address(velorn::test::k_netns_second_address),
                                     static_cast<std::uint16_t>(std::stoi(*advert))}}});
    auto connected = ctx::core_spawn(connect::link_connect_device(near.device.registry, k_far_id)).join();
    if (!connected || !*connected) {
        near.error = "LAN connect failed";
        return near;
    }
    auto added = ctx::core_spawn(tunnel::link_tunnel_add(tunnel::tunnel_state(), k_far_id, "127.0.0.1", 0, k_sink_port)).join();
    if (!added || !*added) {
        near.error = "tunnel failed";
        return near;
    }
    near.tunnel_port = (*added)->local_port;
    auto echo = ctx::core_spawn(tunnel::link_tunnel_add(tunnel::tunnel_state(), k_far_id, "127.0.0.1", 0, k_echo_port)).join();
    if (!echo || !*echo) {
        near.error = "echo tunnel failed";
        return near;
    }
    near.echo_tunnel_port = (*echo)->local_port;

    near.forward_port = start_near_forwarder();
    near.noise = open_noise_link(k_noise_port, ctx::link_runtime_handle());
    auto line = open_noise_link(k_noise_port, ctx::core_runtime_handle());
    if (!near.noise || !line) {
        near.error = "noise link to the far device failed";
        return near;
    }
    // As a session attaches its bulk line: unsealed (the Noise link is the encryption), its own writer.
    near.bulk = std::make_shared<session::FrameLine>(session::LineKind::Bulk, 0,
                                                     session::pipe_line_transport(line, [line] { line->shutdown(); }),
                                                     false, 0, nullptr);
    ctx::core_spawn(session::link_line_writer({}, near.bulk));
    near.rtc_error = set_up_rtc(near);
    return near;
}

using Clock = std::chrono::steady_clock;

void lan_noise_ours(benchmark::State& state) {
    if (!g_near->error.empty()) return state.SkipWithError(g_near->error.c_str());
    const noise_tcp::Bytes message(k_message, 0x5a);
    for (auto _ : state) {
        const auto start = Clock::now();
        auto done = ctx::spawn_on(ctx::link_runtime_handle(), [](std::shared_ptr<noise_tcp::NoiseTcpLink> link, noise_tcp::Bytes m) -> asio::awaitable<bool> {
                        for (std::size_t sent = 0; sent < k_total; sent += m.size())
                            if (!co_await link->send(m)) co_return false;
                        auto ack = co_await link->recv();
                        co_return ack.has_value();
                    }(g_near->noise, message))
                        .join();
        if (!done || !*done) return state.SkipWithError("noise link failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_total));
}

// Senders queue on the line and wait for its writer while the queue is full, as channels do.
void lan_bulk_ours(benchmark::State& state) {
    if (!g_near->error.empty()) return state.SkipWithError(g_near->error.c_str());
    for (auto _ : state) {
        const auto start = Clock::now();
        auto done = ctx::core_spawn([](std::shared_ptr<session::FrameLine> line) -> asio::awaitable<bool> {
                        for (std::size_t sent = 0; sent < k_total; sent += k_message) {
                            while (line->queued() + k_message > session::k_line_queue_max) {
                                auto drained = ctx::async_join(line->drained());
                                co_await std::move(drained);
                            }
                            session::Bytes frame(k_message, 0x5a);
                            if (!line->push(std::move(frame))) co_return false;
                        }
                        auto ack = co_await line->transport()->read();
                        co_return ack.has_value();
                    }(g_near->bulk))
                        .join();
        if (!done || !*done) return state.SkipWithError("bulk line failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_total));
}

// 64 KiB messages, kept under the high water mark as the link's channel writers keep them.
void lan_rtc_ours(benchmark::State& state) {
    if (!g_near->rtc_error.empty()) return state.SkipWithError(g_near->rtc_error.c_str());
    auto& side = *g_near->rtc;
    const std::vector<std::uint8_t> message(k_rtc_message, 0x5a);
    for (auto _ : state) {
        std::uint64_t want = 0;
        {
            std::lock_guard lock(side.mutex);
            want = side.rounds_done + 1;
        }
        const auto start = Clock::now();
        bool ok = true;
        for (std::size_t sent = 0; ok && sent < k_total;) {
            if (side.channel->buffered_amount() > k_rtc_high_water) {
                std::unique_lock lock(side.mutex);
                side.cv.wait_for(lock, 20ms, [&] { return side.low || side.failed; });
                side.low = false;
                ok = !side.failed;
                continue;
            }
            ok = side.channel->send(message).has_value();
            sent += message.size();
        }
        std::unique_lock lock(side.mutex);
        ok = ok && side.cv.wait_for(lock, 60s, [&] { return side.rounds_done >= want || side.failed; }) &&
             side.rounds_done >= want;
        if (!ok) return state.SkipWithError("data channel transfer failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_total));
}

// 64 MiB written to a loopback port whose far end answers once it has all of it.
void lan_through_port(benchmark::State& state, std::uint16_t port, const char* what) {
    if (!g_near->error.empty()) return state.SkipWithError(g_near->error.c_str());
    std::vector<char> chunk(1 << 20, 'z');
    for (auto _ : state) {
        const auto start = Clock::now();
        const int fd = velorn::test::tcp_to("127.0.0.1", port);
        if (fd < 0) return state.SkipWithError(what);
        const std::uint64_t want = k_total;
        bool ok = write_all(fd, reinterpret_cast<const char*>(&want), sizeof want);
        for (std::size_t sent = 0; ok && sent < k_total; sent += chunk.size()) ok = write_all(fd, chunk.data(), chunk.size());
        char ack = 0;
        ok = ok && ::read(fd, &ack, 1) == 1;
        ::close(fd);
        if (!ok) return state.SkipWithError(what);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_total));
}

void lan_tunnel_ours(benchmark::State& state) { lan_through_port(state, g_near->tunnel_port, "tunnel transfer failed"); }

// The bare Noise link behind a plain TCP forwarder on each device: the tunnel's two loopback hops.
void lan_forwarded_noise(benchmark::State& state) {
    lan_through_port(state, g_near->forward_port, "forwarded transfer failed");
}

// 64-byte round trips with the echo at `address`:`port`; the time of one round trip.
void lan_echo_turns(benchmark::State& state, const char* address, std::uint16_t port, const char* what) {
    if (!g_near->error.empty()) return state.SkipWithError(g_near->error.c_str());
    const int fd = velorn::test::tcp_to(address, port);
    if (fd < 0) return state.SkipWithError(what);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::array<char, k_echo_size> out{};
    out.fill('e');
    std::array<char, k_echo_size> in{};
    auto turn = [&] {
        if (!write_all(fd, out.data(), out.size())) return false;
        for (std::size_t got = 0; got < in.size();) {
            const auto n = ::read(fd, in.data() + got, in.size() - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    bool ok = turn();  // the connection is set up before the clock starts
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; ok && i < k_echo_turns; ++i) ok = turn();
        if (!ok) break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count() / k_echo_turns);
    }
    ::close(fd);
    if (!ok) state.SkipWithError(what);
}

void lan_tunnel_rtt_ours(benchmark::State& state) {
    lan_echo_turns(state, "127.0.0.1", g_near->echo_tunnel_port, "tunnel round trip failed");
}
// Plain TCP between the two namespaces to the same echo.
void lan_rtt_direct(benchmark::State& state) {
    lan_echo_turns(state, velorn::test::k_netns_second_address, k_echo_port, "direct round trip failed");
}

void lan_rtt_time(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);
}

// iperf3 from this namespace to the far one, the same byte count; its own receive figure as the time.
void lan_ref_iperf3(benchmark::State& state) {
    const auto command = "iperf3 -J -c " + std::string(velorn::test::k_netns_second_address) + " -p " +
                         std::to_string(k_iperf_port) + " -n " + std::to_string(k_total) + " 2>/dev/null";
    for (auto _ : state) {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
            ::pclose(p);
        }
        auto json = nlohmann::json::parse(out, nullptr, false);
        const auto* bps = json.is_object() ? &json["end"]["sum_received"]["bits_per_second"] : nullptr;
        if (!bps || !bps->is_number() || bps->get<double>() <= 0) return state.SkipWithError("iperf3 failed");
        state.SetIterationTime(static_cast<double>(k_total) * 8 / bps->get<double>());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_total));
}

void lan_manual_time(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

int run_near(int argc, char** argv, const fsys::path& dir) {
    start_runtimes();
    Near near = set_up_near(dir);
    g_near = &near;
    velorn::bench::register_turns("lan_noise_link", lan_noise_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
    velorn::bench::register_turns("lan_bulk_line", lan_bulk_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
    velorn::bench::register_turns("lan_tunnel", lan_tunnel_ours, {{"iperf3", lan_ref_iperf3}, {"noise_link", lan_noise_ours}, {"noise_forwarded", lan_forwarded_noise}},
                                          lan_manual_time);
    velorn::bench::register_turns("lan_data_channel", lan_rtc_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
    velorn::bench::register_turns("lan_tunnel_rtt64", lan_tunnel_rtt_ours, {{"tcp", lan_rtt_direct}}, lan_rtt_time);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::_Exit(0);  // the session and tunnel tasks end with the process
}

}  // namespace

int main(int argc, char** argv) {
    const char* role = std::getenv("VELORN_LAN_BENCH_ROLE");
    const char* dir = std::getenv("VELORN_LAN_BENCH_DIR");
    if (role && dir && std::string_view(role) == "far") return run_far(dir);
    if (role && dir && std::string_view(role) == "near") return run_near(argc, argv, dir);

    // Asked for the list of cases: the same names, without setting anything up.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with("--benchmark_list_tests")) {
            velorn::bench::register_turns("lan_noise_link", lan_noise_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
            velorn::bench::register_turns("lan_bulk_line", lan_bulk_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
            velorn::bench::register_turns("lan_tunnel", lan_tunnel_ours, {{"iperf3", lan_ref_iperf3}, {"noise_link", lan_noise_ours}, {"noise_forwarded", lan_forwarded_noise}},
                                          lan_manual_time);
            velorn::bench::register_turns("lan_data_channel", lan_rtc_ours, {{"iperf3", lan_ref_iperf3}}, lan_manual_time);
            velorn::bench::register_turns("lan_tunnel_rtt64", lan_tunnel_rtt_ours, {{"tcp", lan_rtt_direct}}, lan_rtt_time);
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            return 0;
        }
    const auto iperf3 = velorn::test::system_program("iperf3");
    if (iperf3.empty()) {
        std::fprintf(stderr, "bench lan_link: skipped: no iperf3\n");
        return 0;
    }
    auto made = velorn::test::NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "bench lan_link: skipped: %s\n", why->c_str());
        return 0;
    }
    auto& pair = *std::get<std::unique_ptr<velorn::test::NetnsPair>>(made);
    char folder[] = "/tmp/velorn-lan-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::string work = folder;

    auto iperf = velorn::test::ChildProcess::spawn(pair.in_second({iperf3, "-s", "-p", std::to_string(k_iperf_port)}));
    ::setenv("VELORN_LAN_BENCH_DIR", work.c_str(), 1);
    ::setenv("VELORN_LAN_BENCH_ROLE", "far", 1);
    auto far = velorn::test::ChildProcess::spawn(pair.in_second({velorn::test::self_executable()}));
    int status = 1;
    if (iperf && far && (*far)->read_line(30s).value_or("") == "ready") {
        ::setenv("VELORN_LAN_BENCH_ROLE", "near", 1);
        std::vector<std::string> args = {velorn::test::self_executable()};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        const auto near_argv = pair.in_first(args);
        std::vector<char*> raw;
        for (const auto& a : near_argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(raw[0], raw.data());
            std::_Exit(127);
        }
        if (pid > 0) ::waitpid(pid, &status, 0);
    } else {
        std::fprintf(stderr, "bench lan_link: the far device did not start\n");
    }
    if (far) (*far)->stop(2s);
    if (iperf) (*iperf)->stop(2s);
    std::error_code ec;
    fsys::remove_all(work, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
