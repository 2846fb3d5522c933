// LAN-direct connect and incoming handshake on loopback: the hello exchange, the allow list, the
// live-session refusal, the session id and binding both sides derive, hostile callers (closing
// unread, wrong magic, an id not in the allow list, another device answering), two handshakes of
// one dial, or two crossing dials, that both finish leaving both devices on one session, and the
// user's connect sharing the device's one dial with discovery's.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <poll.h>
#include <set>
#include <thread>
#include <tuple>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/connect/exit.hpp"
#include "core/src/link/connect/lan_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/lan/direct.hpp"
#include "core/src/link/lan/service.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::lan {

using velorn::test::core_task::run;
namespace lan_direct_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using chan::ChanError;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What a dialled session sends first (a real one sends its keep-alive at once).
const Bytes k_first_message = {7, 7};

// An incoming handshake's outcome as text: "opened", or its error.
std::string outcome(const chan::ChanResult<void>& r) { return r ? "opened" : r.error().to_text(); }

struct Host final : LanSessionHost {
    bool session_live(std::int64_t device_id) override {
        std::lock_guard lock(mutex);
        return live.contains(device_id);
    }
    bool session_open(LanSessionStart start) override {
        if (refuse.load()) {
            start.link->shutdown();
            return false;
        }
        if (on_open) on_open();
        if (start.dialled) (void)ctx::core_spawn(start.link->send(k_first_message));
        std::lock_guard lock(mutex);
        opened.push_back(std::move(start));
        return true;
    }
    void session_end(std::int64_t device_id) override {
        std::lock_guard lock(mutex);
        std::erase_if(opened, [&](const LanSessionStart& s) { return s.peer_id == device_id; });
    }
    std::size_t opened_count() {
        std::lock_guard lock(mutex);
        return opened.size();
    }
    std::atomic<bool> refuse{false};  // as a registry that already holds the session's id
    std::function<void()> on_open;    // as the session registers, before it is found live
    std::mutex mutex;
    std::set<std::int64_t> live;
    std::vector<LanSessionStart> opened;
};

const auto k_a = noise::KeyPair::generate();  // device 5
const auto k_b = noise::KeyPair::generate();  // device 9

std::string entry(const noise::PublicKey& key) {
    ctx::Key32 k{};
    std::copy(key.begin(), key.end(), k.begin());
    return R"({"pk":")" + grants::key_text(k) + R"(","name":"n","platform":"linux","at":1})";
}

class LanDirect : public ::testing::Test {
  protected:
    void SetUp() override {
        // a knows b, b knows a.
        write(home.root() / "a", R"({"devices":{"9":)" + entry(k_b.public_key) + "}}");
        write(home.root() / "b", R"({"devices":{"5":)" + entry(k_a.public_key) + "}}");
        auto peers_a = std::make_shared<LanPeers>();
        peers_a->load(home.root() / "a");
        auto peers_b = std::make_shared<LanPeers>();
        peers_b->load(home.root() / "b");
        LanTimings t;
        t.hello_wait = 300ms;
        t.connect_each = 500ms;
        t.dial_stagger = 1h;  // a dial's next candidate starts only once one before it has ended
        t.discovery_wait = 200ms;
        a = std::make_shared<LanDirectState>(peers_a, host_a, t);
        b = std::make_shared<LanDirectState>(peers_b, host_b, t);
        a->set_identity(LanIdentity{"a", "linux", "c", 5, k_a.secret});
        b->set_identity(LanIdentity{"b", "linux", "c", 9, k_b.secret});
        listener.listen();
        serving = std::thread([this] { serve(); });
    }
    void TearDown() override {
        stop = true;
        tcp::socket poke(ctx::core_runtime_handle().io());
        boost::system::error_code ec;
        poke.connect(listener.local_endpoint(), ec);
        serving.join();
    }
    static void write(const std::filesystem::path& dir, const std::string& text) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "link_lan.json") << text;
    }
    // b accepts on loopback, one handshake task per connection, results kept in order.
    void serve() {
        while (!stop) {
            tcp::socket s(ctx::core_runtime_handle().io());
            boost::system::error_code ec;
            listener.accept(s, ec);
            if (ec || stop) return;
            const auto from = s.remote_endpoint(ec);
            const auto place = b->incoming.take(from.address(), false, s.native_handle());
            if (!place) continue;
            auto done = ctx::core_spawn(lan_incoming_handshake(b, std::move(s), from, *place));
            std::lock_guard lock(mutex);
            results.push_back(done);
        }
    }
    chan::ChanResult<void> incoming_result(std::size_t i) {
        for (int n = 0; n < 2000; ++n) {
            {
                std::lock_guard lock(mutex);
                if (results.size() > i) return *results[i].join();
            }
            std::this_thread::sleep_for(2ms);
        }
        throw std::runtime_error("no incoming handshake");
    }
    // A raw client: connects and writes `bytes`, then closes after `linger`.
    void raw_client(const Bytes& bytes) {
        tcp::socket c(ctx::core_runtime_handle().io());
        c.connect(listener.local_endpoint());
        if (!bytes.empty()) asio::write(c, asio::buffer(bytes));
        std::this_thread::sleep_for(20ms);
    }

    test::TempHome home;
    std::shared_ptr<Host> host_a = std::make_shared<Host>();
    std::shared_ptr<Host> host_b = std::make_shared<Host>();
    std::shared_ptr<LanDirectState> a;
    std::shared_ptr<LanDirectState> b;
    tcp::acceptor listener{ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::atomic<bool> stop{false};
    std::thread serving;
    std::mutex mutex;
    std::vector<ctx::Pending<chan::ChanResult<void>>> results;
};

TEST_F(LanDirect, BothSidesOpenOneSessionOverTheSameLink) {
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()}}});
    auto connected = run(lan_direct_connect(a, 9));
    ASSERT_TRUE(connected) << connected.error().to_text();
    ASSERT_TRUE(incoming_result(0));
    ASSERT_EQ(host_a->opened_count(), 1u);
    ASSERT_EQ(host_b->opened_count(), 1u);
    const auto& dialled = host_a->opened[0];
    const auto& accepted = host_b->opened[0];
    EXPECT_TRUE(dialled.dialled);
    EXPECT_FALSE(accepted.dialled);
    EXPECT_EQ(dialled.session_id, accepted.session_id);
    EXPECT_EQ(dialled.session_id.rfind("lan-", 0), 0u);
    EXPECT_EQ(dialled.session_id.size(), 20u);
    EXPECT_EQ(dialled.peer_id, 9);
    EXPECT_EQ(accepted.peer_id, 5);
    EXPECT_EQ(b->incoming.taken(), 0u);
    // The link works both ways; the acceptor took up the session once the dialler's first message
    // came, and left it for the session.
    ASSERT_TRUE(run(dialled.link->send(Bytes{4, 2})));
    EXPECT_EQ(*run(accepted.link->recv()), k_first_message);
    EXPECT_EQ(*run(accepted.link->recv()), (Bytes{4, 2}));
    EXPECT_EQ(accepted.link->path(), noise_tcp::PathCode::LanDirect);
}

// A signed-out device neither dials nor accepts, and after a sign-in it links again once it has an
// identity and has learnt the peer anew (sign-out emptied its allow list).
TEST_F(LanDirect, ASignedOutDeviceNeitherDialsNorAccepts) {
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()}}});
    b->sign_out();
    EXPECT_FALSE(run(lan_direct_connect(a, 9)));
    EXPECT_EQ(incoming_result(0).error(), ChanError::closed());
    EXPECT_EQ(host_b->opened_count(), 0u);

    // What a's discovery learnt of the signed-out account's devices goes with the sign-out: their
    // addresses and those they proved themselves from.
    a->vouch(9, asio::ip::make_address("127.0.0.1"));
    ASSERT_TRUE(a->known_caller(asio::ip::make_address("127.0.0.1")));
    a->sign_out();
    EXPECT_FALSE(a->discovered(9));
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()}}});
    EXPECT_EQ(run(lan_direct_connect(a, 9)).error(), ChanError::closed());
    EXPECT_EQ(host_a->opened_count(), 0u);

    const auto key_of = [](const noise::PublicKey& k) {
        ctx::Key32 out{};
        std::copy(k.begin(), k.end(), out.begin());
        return out;
    };
    for (auto& [side, me, peer_id, peer_key] :
         {std::tuple{a, LanIdentity{"a", "linux", "c", 5, k_a.secret}, 9, k_b.public_key},
          std::tuple{b, LanIdentity{"b", "linux", "c", 9, k_b.secret}, 5, k_a.public_key}}) {
        side->sign_in();
        ASSERT_TRUE(side->adopt_identity(me));
        ASSERT_TRUE(side->peers().touch(peer_id, key_of(peer_key), "n", "linux"));
    }
    EXPECT_FALSE(a->known_caller(asio::ip::make_address("127.0.0.1"))) << "vouched for before the sign-out";
    auto connected = run(lan_direct_connect(a, 9));
    ASSERT_TRUE(connected) << connected.error().to_text();
    EXPECT_TRUE(incoming_result(1));
    EXPECT_EQ(host_a->opened_count(), 1u);
    EXPECT_EQ(host_b->opened_count(), 1u);
}

TEST_F(LanDirect, ADialOfADeviceNotYetDiscoveredGoesOnWhenItsAdvertisementComes) {
    LanTimings t = a->timings();
    t.discovery_wait = 1h;  // only the advertisement (or the stop) can end the wait
    auto waiting = std::make_shared<LanDirectState>(std::shared_ptr<LanPeers>(a, &a->peers()), host_a, t);
    waiting->set_identity(LanIdentity{"a", "linux", "c", 5, k_a.secret});
    auto dial = ctx::core_spawn(lan_direct_connect(waiting, 9));
    waiting->add_discovered(9, listener.local_endpoint());
    EXPECT_TRUE(*dial.join());
    EXPECT_TRUE(incoming_result(0));

    // A stop ends the wait of a device that never shows.
    auto stopped = std::make_shared<LanDirectState>(std::shared_ptr<LanPeers>(a, &a->peers()), host_a, t);
    stopped->set_identity(LanIdentity{"a", "linux", "c", 5, k_a.secret});
    auto never = ctx::core_spawn(lan_direct_connect(stopped, 9));
    stopped->stop();
    EXPECT_EQ(never.join()->error().to_text(), "cap:peer_offline");
}

TEST_F(LanDirect, DialRefusalsAsATable) {
    // No identity; not in the allow list; not discovered; nothing listening at the address.
    auto no_identity = std::make_shared<LanDirectState>(std::make_shared<LanPeers>(), host_a);
    EXPECT_EQ(run(lan_direct_connect(no_identity, 9)).error(), ChanError::closed());
    EXPECT_EQ(run(lan_direct_connect(a, 77)).error().to_text(), "cap:not_allowed");
    EXPECT_EQ(run(lan_direct_connect(a, 9)).error().to_text(), "cap:peer_offline");
    std::uint16_t dead = 0;
    {
        tcp::acceptor gone(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        dead = gone.local_endpoint().port();
    }
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), dead}}});
    EXPECT_EQ(run(lan_direct_connect(a, 9)).error(), ChanError::timeout());
    // A device's last candidate stays after a failed dial (it may only have been slow to listen).
    ASSERT_TRUE(a->discovered(9));
    EXPECT_EQ(a->discovered(9)->endpoints.size(), 1u);
    // Before a service is published, the session layer's try fails at once.
    EXPECT_EQ(run(lan_try_accept(9)).error(), ChanError::closed());
    // The first of two addresses refuses; the second (the listener) is used.
    const tcp::endpoint real(asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port());
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.2"), real.port()}, real}});
    EXPECT_TRUE(run(lan_direct_connect(a, 9)));
    EXPECT_EQ(a->discovered(9)->endpoints, std::vector{real});

    // Anyone may advertise an address for the device: a candidate that answers but cannot prove the
    // key (here with another magic) is refused and the next one dialled; the one that proved it is
    // dialled first from then on.
    tcp::acceptor imposter(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::thread posing([&] {
        tcp::socket s(ctx::core_runtime_handle().io());
        imposter.accept(s);
        const std::string bytes = "XLD1" + std::string(24, 'x');
        asio::write(s, asio::buffer(bytes));
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_both, ec);
    });
    a->forget_discovered(9);
    a->add_discovered(9, imposter.local_endpoint());
    a->add_discovered(9, real);
    auto dialled = run(lan_direct_connect(a, 9));
    posing.join();
    EXPECT_TRUE(dialled) << dialled.error().to_text();
    EXPECT_EQ(a->discovered(9)->endpoints, std::vector{real});

    // A full list: an advertisement nothing vouches for takes the place of the newest such candidate,
    // never of one proven or at an address the device proved itself from; a vouched newcomer takes the
    // place of the oldest unvouched one.
    const auto fake = [](int i) { return tcp::endpoint(asio::ip::make_address("127.0.0.3"), static_cast<std::uint16_t>(1000 + i)); };
    enum class Known { No, Proven, Vouched };
    struct Full {
        const char* what;
        int before;  // candidates found before the real one
        Known known;
        int after;  // candidates found after it
        std::optional<tcp::endpoint> newest;  // the last in dialling order, when not the last fake found
        int oldest;  // the oldest fake kept
    };
    const int n = static_cast<int>(k_max_addresses);
    for (const auto& c : {Full{"proven", n - 1, Known::Proven, 20, std::nullopt, 0},
                          Full{"vouched", n - 1, Known::Vouched, 20, std::nullopt, 0},
                          Full{"found first", 0, Known::No, 20, std::nullopt, 100},
                          Full{"vouched after a full list", n, Known::Vouched, 0, fake(n - 1), 1}}) {
        SCOPED_TRACE(c.what);
        a->forget_discovered(9);
        for (int i = 0; i < c.before; ++i) a->add_discovered(9, fake(i));
        if (c.known == Known::Vouched) a->vouch(9, real.address());
        a->add_discovered(9, real);
        if (c.known == Known::Proven) a->proven_discovered(9, real);
        for (int i = 0; i < c.after; ++i) a->add_discovered(9, fake(100 + i));
        const auto known = a->discovered(9)->endpoints;
        ASSERT_EQ(known.size(), k_max_addresses);
        EXPECT_EQ(std::ranges::count(known, real), 1);
        EXPECT_EQ(known.front(), real) << "dialled first";
        EXPECT_EQ(known.back(), c.newest.value_or(fake(100 + c.after - 1)));
        EXPECT_EQ(known[1], c.oldest == 100 ? fake(100) : fake(c.oldest));
    }
}

// The device proved its key but its session was not taken up here: the dial fails, the device takes
// up no session over the link shut unheard, and the address stays the one to dial first (no other
// candidate is tried, none is dropped).
TEST_F(LanDirect, ADeviceReachedWhoseSessionIsRefusedFailsTheDialButKeepsItsAddress) {
    const tcp::endpoint real(asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port());
    const tcp::endpoint other(asio::ip::make_address("127.0.0.2"), real.port());
    a->set_discovered(9, LanAddresses{{real, other}});
    host_a->refuse.store(true);
    auto dialled = run(lan_direct_connect(a, 9));
    ASSERT_FALSE(dialled);
    EXPECT_EQ(dialled.error(), ChanError::closed());
    EXPECT_EQ(host_a->opened_count(), 0u);
    EXPECT_EQ(a->discovered(9)->endpoints, (std::vector{real, other}));
    EXPECT_EQ(outcome(incoming_result(0)), "closed") << "no session over the link the dialler shut";
    EXPECT_EQ(host_b->opened_count(), 0u);
    host_a->refuse.store(false);
    EXPECT_TRUE(run(lan_direct_connect(a, 9)));
}

TEST_F(LanDirect, HostileCallersAsATable) {
    auto hello = [](const char* magic, std::int64_t id) {
        Bytes h(magic, magic + 4);
        for (int i = 0; i < 8; ++i) h.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (56 - 8 * i)));
        h.resize(28, 0xab);
        return h;
    };
    struct Case {
        const char* what;
        Bytes sent;
        std::string error;
    };
    host_b->live.insert(5);
    const std::vector<Case> cases = {
        {"closed unread", {}, "closed"},
        {"a short hello", Bytes{'V', 'L', 'D'}, "closed"},
        {"wrong magic", hello("VLD2", 5), "proto:lan_magic"},
        {"an id not in the allow list", hello("VLD1", 77), "cap:not_allowed"},
        {"a device with a live session", hello("VLD1", 5), "rejected:5"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        raw_client(cases[i].sent);
        auto r = incoming_result(i);
        ASSERT_FALSE(r) << cases[i].what;
        EXPECT_EQ(r.error().to_text(), cases[i].error) << cases[i].what;
    }
    EXPECT_EQ(b->incoming.taken(), 0u);
    EXPECT_EQ(host_b->opened_count(), 0u);

    // The dialling side meets another device, or a listener that never says hello.
    host_b->live.clear();
    a->set_discovered(77, LanAddresses{{{asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()}}});
    // 77 is not in a's allow list: refused before any connection.
    EXPECT_EQ(run(lan_direct_connect(a, 77)).error().to_text(), "cap:not_allowed");
    tcp::acceptor mute(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), mute.local_endpoint().port()}}});
    EXPECT_EQ(run(lan_direct_connect(a, 9)).error(), ChanError::timeout());
}

TEST_F(LanDirect, AReplayedDialIsRefusedAtTheHandshake) {
    // A listener on the LAN poses as device 9 and records what device 5 sends: its hello and the
    // first handshake message.
    tcp::acceptor recorder(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.1"), recorder.local_endpoint().port()}}});
    auto dial = ctx::core_spawn(lan_direct_connect(a, 9));
    tcp::socket posing(ctx::core_runtime_handle().io());
    recorder.accept(posing);
    Bytes recorded(k_hello_len + 4);
    asio::read(posing, asio::buffer(recorded.data(), k_hello_len));
    Bytes hello = {'V', 'L', 'D', '1', 0, 0, 0, 0, 0, 0, 0, 9};
    hello.resize(k_hello_len, 0x5a);
    asio::write(posing, asio::buffer(hello));
    asio::read(posing, asio::buffer(recorded.data() + k_hello_len, 4));
    const std::size_t first = std::size_t{recorded[k_hello_len + 2]} << 8 | recorded[k_hello_len + 3];
    recorded.resize(k_hello_len + 4 + first);
    asio::read(posing, asio::buffer(recorded.data() + k_hello_len + 4, first));
    posing.close();
    EXPECT_FALSE(*dial.join());

    // Played to device 9, it passes the hello but not the handshake: 9's own nonce is bound in.
    tcp::socket replay(ctx::core_runtime_handle().io());
    replay.connect(listener.local_endpoint());
    asio::write(replay, asio::buffer(recorded));
    boost::system::error_code ec;
    Bytes answer(k_hello_len);
    asio::read(replay, asio::buffer(answer), ec);
    EXPECT_FALSE(ec) << "device 9 answered the hello";
    asio::read(replay, asio::buffer(answer), ec);  // until device 9 closes
    auto r = incoming_result(0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(), "proto:handshake_failed");
    EXPECT_EQ(host_b->opened_count(), 0u);
}

// Device 5 is forgotten (the user unlinked it, or the service revoked it) while its handshake with
// device 9 runs: before the handshake ends, or as its session registers, after the hook that ends a
// forgotten device's session found none. Either way 9 keeps no session with it.
TEST_F(LanDirect, ADeviceForgottenDuringItsHandshakeKeepsNoSession) {
    struct Case {
        const char* what;
        bool while_registering;
    };
    const Case cases[] = {{"before the handshake ends", false}, {"as the session registers", true}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        {
            std::lock_guard lock(host_b->mutex);
            host_b->opened.clear();
        }
        auto& peers = b->peers();
        write(home.root() / "b", R"({"devices":{"5":)" + entry(k_a.public_key) + "}}");
        peers.load(home.root() / "b");
        ASSERT_TRUE(peers.lookup(5));
        host_b->on_open = c.while_registering ? std::function<void()>([&peers] { (void)peers.forget(5); })
                                              : std::function<void()>{};

        tcp::socket dialler(ctx::core_runtime_handle().io());
        dialler.connect(listener.local_endpoint());
        Nonce nonce{};
        nonce.fill(static_cast<std::uint8_t>(0x10 + i));
        Bytes hello = {'V', 'L', 'D', '1', 0, 0, 0, 0, 0, 0, 0, 5};
        hello.insert(hello.end(), nonce.begin(), nonce.end());
        asio::write(dialler, asio::buffer(hello));
        Bytes answer(k_hello_len);
        asio::read(dialler, asio::buffer(answer));
        if (!c.while_registering) (void)peers.forget(5);
        Nonce theirs{};
        std::copy(answer.begin() + 12, answer.end(), theirs.begin());
        auto prologue = lan_binding(lan_session_id(nonce), 5, 9, nonce, theirs);
        noise::SecretKey secret = k_a.secret;
        auto shook = run(noise_tcp::noise_tcp_handshake(std::move(dialler), std::move(secret), k_b.public_key,
                                                        std::move(prologue), {}, true, noise_tcp::PathCode::LanDirect));
        ASSERT_TRUE(shook) << c.what << ": the keys still match";
        ASSERT_TRUE(run(shook->link->send(k_first_message))) << c.what;
        auto r = incoming_result(i);
        EXPECT_FALSE(r) << c.what;
        EXPECT_EQ(host_b->opened_count(), 0u) << c.what;
        EXPECT_FALSE(peers.lookup(5)) << c.what;
    }
}

TEST_F(LanDirect, DiscoveryDialsADeviceOnceAtATimeAndOnceMoreForWhatCameMeanwhile) {
    // A dialler whose hello wait outlasts the test: each of its dials ends when the listener lets go.
    auto peers = std::make_shared<LanPeers>();
    peers->load(home.root() / "a");
    LanTimings t;
    t.hello_wait = 60s;
    t.dial_total = 1h;
    t.redial_gap = 50ms;
    auto dialler = std::make_shared<LanDirectState>(peers, host_a, t);
    dialler->set_identity(LanIdentity{"a", "linux", "c", 5, k_a.secret});
    tcp::acceptor mute(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor moved(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    dialler->set_discovered(9, LanAddresses{{mute.local_endpoint()}});
    // The next dial's connection at `at`, within a bound; none when `expect_one` is false.
    auto next_dial = [&](tcp::acceptor& at, bool expect_one) {
        pollfd ready{at.native_handle(), POLLIN, 0};
        const bool came = ::poll(&ready, 1, expect_one ? 20'000 : 0) == 1;
        EXPECT_EQ(came, expect_one) << (expect_one ? "no dial came" : "one dial too many");
        tcp::socket s(ctx::core_runtime_handle().io());
        if (came) at.accept(s);
        return s;
    };

    auto first = ctx::core_spawn(lan_connect_task(dialler, 9));
    auto held = next_dial(mute, true);
    // More advertisements of the device while the first dial waits, the last at another address: no
    // second connection now.
    dialler->add_discovered(9, mute.local_endpoint());
    run(lan_connect_task(dialler, 9));
    dialler->add_discovered(9, moved.local_endpoint());
    run(lan_connect_task(dialler, 9));
    next_dial(mute, false);
    next_dial(moved, false);
    // The first dial fails; the two that came meanwhile make one more dial, not two, and the address
    // that failed is not dialled again.
    held.close();
    auto again = next_dial(moved, true);
    next_dial(mute, false);
    again.close();
    EXPECT_TRUE(first.join());
    next_dial(mute, false);
    next_dial(moved, false);
    // With no dial running, the next advertisement dials at once (past the last address, which
    // stayed and now refuses).
    moved.close();
    dialler->add_discovered(9, mute.local_endpoint());
    auto later = ctx::core_spawn(lan_connect_task(dialler, 9));
    next_dial(mute, true).close();
    EXPECT_TRUE(later.join());
}

// Advertisements of a listed device come in a flood while its candidates fail: after a failed dial
// the next waits the gap however many come, and the device's own advertisement in the gap is dialled
// once it is over.
TEST_F(LanDirect, AFloodOfAdvertisementsAfterAFailedDialWaitsTheGap) {
    test::capture_log();
    const auto failures = [] { return test::count_in(test::logged_text(), "link lan 9: "); };
    const std::size_t before = failures();
    auto peers = std::make_shared<LanPeers>();
    peers->load(home.root() / "a");
    auto dialler_with_gap = [&](std::chrono::milliseconds gap) {
        LanTimings t;
        t.hello_wait = 300ms;
        t.redial_gap = gap;
        auto d = std::make_shared<LanDirectState>(peers, host_a, t);
        d->set_identity(LanIdentity{"a", "linux", "c", 5, k_a.secret});
        return d;
    };
    const auto dialled = [](tcp::acceptor& at, int wait_ms) {
        pollfd ready{at.native_handle(), POLLIN, 0};
        return ::poll(&ready, 1, wait_ms) == 1;
    };
    tcp::acceptor closing(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto flooded = dialler_with_gap(1h);
    flooded->set_discovered(9, LanAddresses{{closing.local_endpoint()}});
    auto first = ctx::core_spawn(lan_connect_task(flooded, 9));
    ASSERT_TRUE(dialled(closing, 20'000));
    {
        tcp::socket s(ctx::core_runtime_handle().io());
        closing.accept(s);
    }  // closed unanswered: the dial fails
    ASSERT_TRUE(test::core_task::eventually([&] { return failures() > before; }));
    std::vector<ctx::Pending<void>> flood;
    for (int i = 0; i < 50; ++i) {
        flooded->add_discovered(9, closing.local_endpoint());
        flood.push_back(ctx::core_spawn(lan_connect_task(flooded, 9)));
    }
    for (auto& ad : flood) EXPECT_TRUE(ad.join());
    EXPECT_FALSE(dialled(closing, 0)) << "a dial came in the gap";
    flooded->stop();  // ends the gap: the dial asked for in it is not made after a stop
    EXPECT_TRUE(first.join());
    EXPECT_FALSE(dialled(closing, 0));
    EXPECT_EQ(failures(), before + 1) << "one dial failed, one line";

    auto gapped = dialler_with_gap(500ms);
    gapped->set_discovered(9, LanAddresses{{closing.local_endpoint()}});
    auto failing = ctx::core_spawn(lan_connect_task(gapped, 9));
    ASSERT_TRUE(dialled(closing, 20'000));
    {
        tcp::socket s(ctx::core_runtime_handle().io());
        closing.accept(s);
    }
    gapped->add_discovered(9, listener.local_endpoint());
    auto device_ad = ctx::core_spawn(lan_connect_task(gapped, 9));
    EXPECT_TRUE(device_ad.join());
    EXPECT_TRUE(failing.join());
    EXPECT_EQ(host_a->opened_count(), 1u) << "the device's advertisement was dialled";
    EXPECT_TRUE(incoming_result(0));
}

sockaddr_in v4_at(const char* address, std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

// A candidate address of a device listening on 127.0.0.1 (127.0.0.2 here, reaching the device from
// 127.0.0.3) that passes the hellos on at once and holds frames in one direction, each until let go:
// those numbered in `hold_before` (0 is the first after the hello: a handshake message; 1 from the
// dialler is its first message over the finished handshake). A path where the handshake, or the
// dialler's first word, stalls and then comes through.
struct HoldingProxy {
    HoldingProxy(std::uint16_t to_port, bool hold_dialler, std::set<std::size_t> hold_before = {0})
        : m_hold_before(std::move(hold_before)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto at = v4_at("127.0.0.2", 0);
        socklen_t size = sizeof at;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return;
        port = ntohs(at.sin_port);
        m_accepting = std::thread([this, to_port, hold_dialler] {
            const int in = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) return;
            const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto from = v4_at("127.0.0.3", 0);
            auto to = v4_at("127.0.0.1", to_port);
            m_fds = {in, out};
            if (::bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                return;
            m_pumps.emplace_back([this, in, out, hold_dialler] { pump(in, out, hold_dialler); });
            m_pumps.emplace_back([this, in, out, hold_dialler] { pump(out, in, !hold_dialler); });
        });
    }
    ~HoldingProxy() {
        release();
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_accepting.joinable()) m_accepting.join();
        for (const int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : m_pumps) t.join();
        for (const int fd : m_fds) ::close(fd);
        ::close(m_listener);
    }
    // Waits until frame `frame` has come and is held.
    bool holding(std::size_t frame) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_holding == frame; });
    }
    void let_go(std::size_t frame) {
        std::lock_guard lock(m_mutex);
        m_let_go.insert(frame);
        m_changed.notify_all();
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::uint16_t port = 0;

  private:
    static bool read_all(int fd, std::uint8_t* at, std::size_t n) {
        for (std::size_t got = 0; got < n;) {
            const auto r = ::read(fd, at + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    static bool write_all(int fd, const std::uint8_t* at, std::size_t n) {
        for (std::size_t put = 0; put < n;) {
            const auto w = ::send(fd, at + put, n - put, MSG_NOSIGNAL);  // a peer gone ends the pump only
            if (w <= 0) return false;
            put += static_cast<std::size_t>(w);
        }
        return true;
    }
    // The hello, then frames ([u32 big-endian length][body]) one by one up to the last hold point,
    // then whatever comes.
    void pump(int from, int to, bool holds) {
        std::vector<std::uint8_t> buffer(k_hello_len);
        bool open = read_all(from, buffer.data(), k_hello_len) && write_all(to, buffer.data(), k_hello_len);
        const std::size_t frames = holds && !m_hold_before.empty() ? *m_hold_before.rbegin() + 1 : 0;
        for (std::size_t frame = 0; open && frame < frames; ++frame) {
            std::uint8_t header[4];
            if (!read_all(from, header, sizeof header)) {
                open = false;
                break;
            }
            if (m_hold_before.contains(frame)) {
                std::unique_lock lock(m_mutex);
                m_holding = frame;
                m_changed.notify_all();
                m_changed.wait(lock, [&] { return m_released || m_let_go.contains(frame); });
                m_holding.reset();
            }
            const std::size_t length = std::size_t{header[0]} << 24 | std::size_t{header[1]} << 16 |
                                       std::size_t{header[2]} << 8 | header[3];
            buffer.resize(length);
            open = write_all(to, header, sizeof header) && read_all(from, buffer.data(), length) &&
                   write_all(to, buffer.data(), length);
        }
        buffer.resize(4096);
        while (open) {
            const auto n = ::read(from, buffer.data(), buffer.size());
            open = n > 0 && write_all(to, buffer.data(), static_cast<std::size_t>(n));
        }
        ::shutdown(to, SHUT_WR);
    }
    const std::set<std::size_t> m_hold_before;
    int m_listener = -1;
    std::thread m_accepting;
    std::vector<int> m_fds;
    std::vector<std::thread> m_pumps;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::size_t> m_holding;
    std::set<std::size_t> m_let_go;
    bool m_released = false;
};

// A device's LAN-direct side over a registry of its own, as the application has it.
struct RegisteredDevice {
    std::shared_ptr<connect::SessionRegistry> registry = std::make_shared<connect::SessionRegistry>(connect::ConnectEnv{});
    std::shared_ptr<LanDirectState> state;

    RegisteredDevice(const std::filesystem::path& allow_list, LanIdentity me, LanTimings timings) {
        auto peers = std::make_shared<LanPeers>();
        peers->load(allow_list);
        state = std::make_shared<LanDirectState>(peers, connect::lan_session_host(registry), timings);
        state->set_identity(std::move(me));
    }
    ~RegisteredDevice() {
        for (auto& s : registry->take_all()) s->stop_now();
    }
};

// A device listening on 127.0.0.1: each caller's incoming handshake result, by the caller's address.
struct Listening {
    explicit Listening(std::shared_ptr<LanDirectState> state) : m_state(std::move(state)) {
        m_serving = std::thread([this] {
            for (;;) {
                tcp::socket s(ctx::core_runtime_handle().io());
                boost::system::error_code ec;
                listener.accept(s, ec);
                if (ec || m_stop) return;
                const auto from = s.remote_endpoint(ec);
                const auto place = m_state->incoming.take(from.address(), false, s.native_handle());
                if (!place) continue;
                auto done = ctx::core_spawn(lan_incoming_handshake(m_state, std::move(s), from, *place));
                std::lock_guard lock(m_mutex);
                m_results.emplace_back(from.address(), std::move(done));
                m_came.notify_all();
            }
        });
    }
    ~Listening() {
        m_stop = true;
        tcp::socket poke(ctx::core_runtime_handle().io());
        boost::system::error_code ec;
        poke.connect(listener.local_endpoint(), ec);
        m_serving.join();
    }
    chan::ChanResult<void> result_from(const char* caller) {
        std::optional<ctx::Pending<chan::ChanResult<void>>> found;
        {
            std::unique_lock lock(m_mutex);
            m_came.wait_for(lock, 20s, [&] {
                for (auto& [at, done] : m_results)
                    if (at == asio::ip::make_address(caller)) found = done;
                return found.has_value();
            });
        }
        if (!found) return chan::chan_fail(ChanError::text("no caller from " + std::string(caller)));
        return *found->join();
    }
    // How many handshakes callers began here.
    std::size_t callers() {
        std::lock_guard lock(m_mutex);
        return m_results.size();
    }
    tcp::acceptor listener{ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};

  private:
    std::shared_ptr<LanDirectState> m_state;
    std::atomic<bool> m_stop{false};
    std::thread m_serving;
    std::mutex m_mutex;
    std::condition_variable m_came;
    std::vector<std::pair<asio::ip::address, ctx::Pending<chan::ChanResult<void>>>> m_results;
};

// Device 5 knows device 9 at two candidates; the first (through a path that stalls) finishes its
// handshake only after the second has opened the session, its first message held on the way to the
// device or the device's answer held on the way back. Whichever side finishes the late one last, both
// devices keep the one session, and it stays up.
TEST_F(LanDirect, TwoHandshakesOfOneDialThatBothFinishLeaveOneSession) {
    struct Case {
        const char* what;
        bool hold_dialler;
    };
    const Case cases[] = {{"the dialler's first handshake message held", true},
                          {"the device's answer held", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LanTimings t;
        t.dial_stagger = 50ms;
        t.handshake_turn = 100ms;
        RegisteredDevice dialler(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
        RegisteredDevice device(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
        Listening listening(device.state);
        HoldingProxy stalling(listening.listener.local_endpoint().port(), c.hold_dialler);
        ASSERT_NE(stalling.port, 0) << "the proxy listens";
        dialler.state->set_discovered(
            9, LanAddresses{{{asio::ip::make_address("127.0.0.2"), stalling.port}, listening.listener.local_endpoint()}});

        auto linked = run(lan_direct_connect(dialler.state, 9));
        ASSERT_TRUE(linked) << linked.error().to_text();
        EXPECT_EQ(outcome(listening.result_from("127.0.0.1")), "opened") << "the second candidate's session";
        stalling.release();
        EXPECT_EQ(outcome(listening.result_from("127.0.0.3")), "closed")
            << "the late handshake, shut by the dialler, is not taken up";

        const auto dialled = dialler.registry->session_for(9);
        const auto accepted = device.registry->session_for(5);
        ASSERT_TRUE(dialled && accepted);
        EXPECT_EQ(dialled->session_id(), accepted->session_id());
        EXPECT_FALSE(dialled->closing());
        EXPECT_FALSE(accepted->closing());
    }
}

// A handshake that ends near the device's incoming limit, its dialler's first word coming only after the
// limit has passed: the device still takes the session up, the one the dialler opened.
TEST_F(LanDirect, AHandshakeEndingNearTheIncomingLimitStillLinks) {
    LanTimings accepting;
    accepting.incoming_total = 1000ms;
    accepting.first_word_floor = 10s;
    RegisteredDevice dialler(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, LanTimings{});
    RegisteredDevice device(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, accepting);
    Listening listening(device.state);
    HoldingProxy late(listening.listener.local_endpoint().port(), true, {1});
    ASSERT_NE(late.port, 0) << "the proxy listens";
    dialler.state->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.2"), late.port}}});

    auto dial = ctx::core_spawn(lan_direct_connect(dialler.state, 9));
    ASSERT_TRUE(late.holding(1)) << "the handshake finished";
    // The device's limit counted from before the hello it answered: a limit after this, none is left.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + accepting.incoming_total);
    late.let_go(1);
    auto dialled_ok = dial.join();
    ASSERT_TRUE(dialled_ok && *dialled_ok);
    EXPECT_EQ(outcome(listening.result_from("127.0.0.3")), "opened");
    const auto dialled = dialler.registry->session_for(9);
    const auto accepted = device.registry->session_for(5);
    ASSERT_TRUE(dialled && accepted);
    EXPECT_EQ(dialled->session_id(), accepted->session_id());
    EXPECT_FALSE(accepted->closing());
}

// Each device dials the other at once (discovery's dial from the smaller id, an explicit connect from
// the larger one), both past the other's live-session check before either session opens, and both
// handshakes finish: each side opens the session it dialled first, then the one it accepted. Both
// end on one session, the one the smaller id dialled, and it stays up once the other has ended.
TEST_F(LanDirect, CrossingDialsThatBothFinishSettleOnTheSmallerIdsSession) {
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, LanTimings{});
    RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
    Listening at_five(five.state);
    Listening at_nine(nine.state);
    // Each dial is held at its first handshake message (the device it calls has answered the hello)
    // and at its first word over the finished handshake (its own session is open).
    HoldingProxy to_nine(at_nine.listener.local_endpoint().port(), true, {0, 1});
    HoldingProxy to_five(at_five.listener.local_endpoint().port(), true, {0, 1});
    ASSERT_TRUE(to_nine.port != 0 && to_five.port != 0) << "the proxies listen";
    five.state->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.2"), to_nine.port}}});
    nine.state->set_discovered(5, LanAddresses{{{asio::ip::make_address("127.0.0.2"), to_five.port}}});

    auto dial_nine = ctx::core_spawn(lan_direct_connect(five.state, 9));
    auto dial_five = ctx::core_spawn(lan_try_accept(nine.state, 5));
    ASSERT_TRUE(to_nine.holding(0) && to_five.holding(0)) << "both devices answered the other's hello";
    to_nine.let_go(0);
    to_five.let_go(0);
    ASSERT_TRUE(to_nine.holding(1) && to_five.holding(1)) << "both diallers opened their sessions";
    const auto dialled_by_five = five.registry->session_for(9);
    const auto dialled_by_nine = nine.registry->session_for(5);
    ASSERT_TRUE(dialled_by_five && dialled_by_nine);
    ASSERT_NE(dialled_by_five->session_id(), dialled_by_nine->session_id());
    to_nine.let_go(1);
    to_five.let_go(1);
    EXPECT_TRUE(*dial_nine.join());
    EXPECT_TRUE(*dial_five.join());
    (void)at_five.result_from("127.0.0.3");
    (void)at_nine.result_from("127.0.0.3");

    // The session nine dialled ends on both sides; five's stays the one of both.
    const auto& losing = dialled_by_nine->session_id();
    EXPECT_TRUE(test::core_task::eventually(
        [&] { return !five.registry->device_of(losing) && !nine.registry->device_of(losing); }));
    const std::pair<connect::SessionRegistry*, std::int64_t> sides[] = {{five.registry.get(), 9}, {nine.registry.get(), 5}};
    for (const auto& [registry, peer] : sides) {
        SCOPED_TRACE(peer);
        const auto kept = registry->session_for(peer);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->session_id(), dialled_by_five->session_id());
        EXPECT_FALSE(kept->closing());
    }
    EXPECT_FALSE(dialled_by_five->closing());
    EXPECT_TRUE(dialled_by_nine->closing());
}

// A session lost through its link (the peer's end dropped it without a word, as a host that went and
// came back) is dialled again by the smaller id once the gap has passed: both devices are back on one
// new session.
TEST_F(LanDirect, ASessionLostThroughItsLinkIsDialledAgainByTheSmallerId) {
    LanTimings t;
    t.redial_gap = 50ms;
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
    RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
    Listening at_nine(nine.state);
    lan_redial_when_lost(five.state, {});
    five.state->set_discovered(9, LanAddresses{{at_nine.listener.local_endpoint()}});
    ASSERT_TRUE(run(lan_direct_connect(five.state, 9)));
    ASSERT_TRUE(test::core_task::eventually([&] { return nine.registry->live(5); }));
    const auto first = five.registry->session_for(9);
    ASSERT_TRUE(first);

    nine.registry->session_for(5)->stop_now();
    EXPECT_TRUE(test::core_task::eventually([&] {
        const auto here = five.registry->session_for(9);
        const auto there = nine.registry->session_for(5);
        return here && there && here != first && !here->closing() && !there->closing() &&
               here->session_id() == there->session_id();
    })) << "dialled again";
    EXPECT_TRUE(first->closing());
}

// A device that signs out (its LAN road, then all its sessions, as the sign-out does) ends its LAN
// session with its close record before its link goes: the peer ends the session as closed by the
// device, not as lost, and does not dial it again.
TEST_F(LanDirect, ThePeerOfASigningOutDeviceSeesItsCloseAndDoesNotDial) {
    LanTimings t;
    t.redial_gap = 1ms;
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
    RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
    Listening at_nine(nine.state);
    lan_redial_when_lost(five.state, {});
    five.state->set_discovered(9, LanAddresses{{at_nine.listener.local_endpoint()}});
    ASSERT_TRUE(run(lan_direct_connect(five.state, 9)));
    ASSERT_TRUE(test::core_task::eventually([&] { return nine.registry->live(5); }));
    const auto here = std::dynamic_pointer_cast<connect::LanSession>(five.registry->session_for(9));
    ASSERT_TRUE(here);

    // The sign-out's closes and a close of all sessions, as the sign-out does next, meet on the session.
    const auto there = nine.registry->session_for(5);
    ASSERT_TRUE(there);
    run([](std::shared_ptr<LanDirectState> state, std::shared_ptr<connect::LiveSession> s) -> asio::awaitable<void> {
        state->sign_out();
        co_await s->close(session::CloseCause::local());
    }(nine.state, there));
    connect::link_close_all(nine.registry, 2s);
    EXPECT_TRUE(test::core_task::eventually([&] { return !five.registry->session_for(9) && here->link->stopped.load(); }));
    EXPECT_TRUE(here->link->peer_closed.load()) << "ended by its link, not by the device's close";
    EXPECT_FALSE(here->lost_told.load()) << "told as lost: dialled again";
}

// The larger id's explicit connect comes while the smaller id's dial is between its ends: five's
// session is live, so five refuses nine's hello, and nine's end of five's session opens a moment
// later. Nine's connect answers success, as it ends on five's session.
TEST_F(LanDirect, AConnectRefusedForALiveSessionAnswersTheSessionThatComes) {
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, LanTimings{});
    RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
    Listening at_five(five.state);
    Listening at_nine(nine.state);
    HoldingProxy to_nine(at_nine.listener.local_endpoint().port(), true, {1});
    ASSERT_NE(to_nine.port, 0) << "the proxy listens";
    five.state->set_discovered(9, LanAddresses{{{asio::ip::make_address("127.0.0.2"), to_nine.port}}});
    nine.state->set_discovered(5, LanAddresses{{at_five.listener.local_endpoint()}});

    auto dial_nine = ctx::core_spawn(lan_direct_connect(five.state, 9));
    ASSERT_TRUE(to_nine.holding(1)) << "five's session is open, its first word held";
    ASSERT_TRUE(five.registry->live(9));
    auto dial_five = ctx::core_spawn(lan_try_accept(nine.state, 5));
    EXPECT_EQ(at_five.result_from("127.0.0.1").error(), ChanError::rejected(5));
    to_nine.let_go(1);
    EXPECT_TRUE(*dial_nine.join());
    const auto connected = *dial_five.join();
    EXPECT_TRUE(connected) << connected.error().to_text();
    const auto here = nine.registry->session_for(5);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->session_id(), five.registry->session_for(9)->session_id());
}

// Both devices keep one session with the other, the same on both sides and not ending.
void expect_one_session(const RegisteredDevice& five, const RegisteredDevice& nine) {
    const auto dialled = five.registry->session_for(9);
    const auto accepted = nine.registry->session_for(5);
    ASSERT_TRUE(dialled && accepted);
    EXPECT_EQ(dialled->session_id(), accepted->session_id());
    EXPECT_FALSE(dialled->closing());
    EXPECT_FALSE(accepted->closing());
}

const std::string k_waits = "link lan 9: bir arama sürüyor, sonucu bekleniyor";

// An advertisement's dial and the user's connect of one device at the same moment, whichever comes
// first: the device is dialled once, one handshake reaches it, both devices keep that one session and
// the user's connect answers connected.
TEST_F(LanDirect, AnAdvertisementsDialAndTheUsersConnectShareOneDial) {
    test::capture_log();
    struct Case {
        const char* what;
        bool advertisement_first;
    };
    const Case cases[] = {{"the advertisement's dial first", true}, {"the user's connect first", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LanTimings t;
        t.discovery_wait = 1h;  // both wait for the device's advertisement, which comes when both have started
        RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
        RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
        Listening at_nine(nine.state);
        const auto waits_before = test::count_in(test::logged_text(), k_waits);
        std::optional<ctx::Pending<void>> advertised;
        std::optional<ctx::Pending<chan::ChanResult<void>>> user;
        const std::function<void()> advertisement = [&] { advertised = ctx::core_spawn(lan_connect_task(five.state, 9)); };
        const std::function<void()> user_connect = [&] { user = ctx::core_spawn(lan_try_accept(five.state, 9)); };
        (c.advertisement_first ? advertisement : user_connect)();
        ASSERT_TRUE(test::core_task::eventually([&] { return five.state->dial_claimed(9); }));
        (c.advertisement_first ? user_connect : advertisement)();
        if (c.advertisement_first)
            EXPECT_TRUE(test::core_task::eventually(
                [&] { return test::count_in(test::logged_text(), k_waits) > waits_before; }))
                << "the user's connect waits for the dial under way";
        else
            EXPECT_TRUE(advertised->join()) << "the advertisement's dial ends at once";

        five.state->add_discovered(9, at_nine.listener.local_endpoint());
        const auto connected = *user->join();
        EXPECT_TRUE(connected) << connected.error().to_text();
        EXPECT_TRUE(advertised->join());
        EXPECT_EQ(outcome(at_nine.result_from("127.0.0.1")), "opened");
        EXPECT_EQ(at_nine.callers(), 1u) << "one handshake reached the device";
        expect_one_session(five, nine);
        EXPECT_FALSE(five.state->dial_claimed(9));
    }
}

// The dial under way fails (the device's old address answers the hello by closing): the user's
// connect, which waited for it, then dials itself over the address the device advertised meanwhile
// and connects; the advertisement's dial makes no second one.
TEST_F(LanDirect, AUsersConnectWaitingForAFailedDialDialsItselfAndConnects) {
    test::capture_log();
    LanTimings t;
    t.hello_wait = 60s;  // the old address's hello ends only when the test closes it
    t.dial_total = 1h;
    t.redial_gap = 50ms;
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
    RegisteredDevice nine(home.root() / "b", LanIdentity{"b", "linux", "c", 9, k_b.secret}, LanTimings{});
    Listening at_nine(nine.state);
    tcp::acceptor old_address(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    five.state->set_discovered(9, LanAddresses{{old_address.local_endpoint()}});
    const auto dialled_at_old = [&](int wait_ms) {
        pollfd ready{old_address.native_handle(), POLLIN, 0};
        return ::poll(&ready, 1, wait_ms) == 1;
    };
    const auto waits_before = test::count_in(test::logged_text(), k_waits);

    auto advertised = ctx::core_spawn(lan_connect_task(five.state, 9));
    ASSERT_TRUE(dialled_at_old(20'000));
    tcp::socket held(ctx::core_runtime_handle().io());
    old_address.accept(held);
    auto user = ctx::core_spawn(lan_try_accept(five.state, 9));
    ASSERT_TRUE(test::core_task::eventually([&] { return test::count_in(test::logged_text(), k_waits) > waits_before; }))
        << "the user's connect waits for the dial under way";
    five.state->add_discovered(9, at_nine.listener.local_endpoint());
    held.close();

    const auto connected = *user.join();
    EXPECT_TRUE(connected) << connected.error().to_text();
    EXPECT_TRUE(advertised.join());
    EXPECT_EQ(outcome(at_nine.result_from("127.0.0.1")), "opened");
    EXPECT_EQ(at_nine.callers(), 1u);
    EXPECT_FALSE(dialled_at_old(0)) << "the failed address was dialled again";
    expect_one_session(five, nine);
}

// The user's connect holds the device's dial and fails: the advertisement that came meanwhile makes
// one more dial once the gap has passed, not at once and not two.
TEST_F(LanDirect, AnAdvertisementDuringTheUsersFailedConnectDialsOnceAfterTheGap) {
    test::capture_log();
    LanTimings t;
    t.hello_wait = 60s;
    t.dial_total = 1h;
    t.first_word_floor = 1ms;  // the failed connect waits next to nothing for a session to come
    t.redial_gap = 200ms;
    RegisteredDevice five(home.root() / "a", LanIdentity{"a", "linux", "c", 5, k_a.secret}, t);
    tcp::acceptor closing(ctx::core_runtime_handle().io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    five.state->set_discovered(9, LanAddresses{{closing.local_endpoint()}});
    const auto dialled = [&](int wait_ms) {
        pollfd ready{closing.native_handle(), POLLIN, 0};
        return ::poll(&ready, 1, wait_ms) == 1;
    };
    const auto failures = [] { return test::count_in(test::logged_text(), "link lan 9: closed"); };
    const auto failures_before = failures();

    auto user = ctx::core_spawn(lan_try_accept(five.state, 9));
    ASSERT_TRUE(dialled(20'000));
    std::chrono::steady_clock::time_point failed_at;
    {
        tcp::socket s(ctx::core_runtime_handle().io());
        closing.accept(s);
        auto advertised = ctx::core_spawn(lan_connect_task(five.state, 9));
        ASSERT_TRUE(advertised.wait_for(20s)) << "the advertisement's dial ends at once";
        EXPECT_FALSE(dialled(0)) << "a second dial while the user's runs";
        failed_at = std::chrono::steady_clock::now();
    }  // closed unanswered: the user's connect fails
    EXPECT_EQ(user.join()->error(), ChanError::closed());
    ASSERT_TRUE(dialled(20'000)) << "the advertisement's dial after the user's failed";
    EXPECT_GE(std::chrono::steady_clock::now() - failed_at, t.redial_gap) << "dialled within the gap";
    {
        tcp::socket s(ctx::core_runtime_handle().io());
        closing.accept(s);
    }
    ASSERT_TRUE(test::core_task::eventually([&] { return !five.state->dial_claimed(9); }));
    EXPECT_FALSE(dialled(0)) << "one dial too many";
    EXPECT_EQ(failures(), failures_before + 1) << "the advertisement's dial failed, one line";
}

TEST(LanDerived, SessionIdAndBinding) {
    Nonce dialler{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 9, 9, 9, 9, 9, 9, 9, 9};
    Nonce acceptor{};
    acceptor.fill(2);
    EXPECT_EQ(lan_session_id(dialler), "lan-0123456789abcdef");
    const auto dialling = lan_binding("lan-x", 5, 9, dialler, acceptor);
    const auto accepting = lan_binding("lan-x", 9, 5, dialler, acceptor);
    EXPECT_EQ(dialling, accepting);
    const std::string head = "vlink-lan/1|lan-x|5|9|";
    EXPECT_TRUE(std::equal(head.begin(), head.end(), dialling.begin()));
    EXPECT_EQ(dialling.size(), head.size() + 32);
    const std::string negative = "vlink-lan/1|s|-5|3|";
    const auto n = lan_binding("s", 3, -5, dialler, acceptor);
    EXPECT_TRUE(std::equal(negative.begin(), negative.end(), n.begin()));
}

}  // namespace lan_direct_test
}  // namespace velorn::core::link::lan
