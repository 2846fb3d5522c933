// The LAN-direct service's rules: which callers are admitted, what a resolved advertisement records
// and when it dials, and the advertisement's status and back-off when no mDNS daemon answers.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/lan/service.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::lan {
namespace lan_service_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct NoSessions final : LanSessionHost {
    bool session_live(std::int64_t device_id) override { return live.load() == device_id; }
    bool session_open(LanSessionStart) override { return true; }
    std::atomic<std::int64_t> live{0};
};

platform::MdnsResolved advert(std::optional<std::string> d, std::string address, std::uint16_t port = 4000) {
    platform::MdnsResolved r;
    if (d) r.txt["d"] = *d;
    r.txt["v"] = "1";
    r.address = std::move(address);
    r.port = port;
    return r;
}

class LanService : public ::testing::Test {
  protected:
    void SetUp() override {
        ctx::Key32 k{};
        k.fill(3);
        std::filesystem::create_directories(home.root() / "lan");
        std::ofstream(home.root() / "lan" / "link_lan.json")
            << R"({"devices":{"9":{"pk":")" << grants::key_text(k) << R"(","name":"n","platform":"linux","at":1}}})";
        auto peers = std::make_shared<LanPeers>();
        peers->load(home.root() / "lan");
        state = std::make_shared<LanDirectState>(peers, host);
    }
    test::TempHome home;
    std::shared_ptr<NoSessions> host = std::make_shared<NoSessions>();
    std::shared_ptr<LanDirectState> state;
};

TEST(LanAddressRules, PrivateClasses) {
    struct Case {
        const char* address;
        bool private_class;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1", true},   {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.15.0.1", false},
        {"172.32.0.1", false}, {"192.168.7.7", true}, {"169.254.1.1", true},   {"8.8.8.8", false},
        {"127.0.0.1", false}, {"::1", false},       {"::ffff:10.0.0.1", false}, {"fd00::1", true},
        {"fe80::1", true},    {"fec0::1", false},   {"0.0.0.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lan_private_address(asio::ip::make_address(c.address)), c.private_class) << c.address;
}

// Who gets a handshake place: two per caller address, six for strangers together, two kept for
// addresses a listed device proved itself from; a stranger's place past the grace and not yet proven
// is cut (its socket shut) for a newcomer, the oldest first.
TEST(LanAddressRules, HandshakePlacesAsATable) {
    enum class Op { Take, Settle, GiveBack };
    struct Step {
        Op op;
        const char* caller;
        bool known;
        int at_ms;
        bool admitted;
        int cuts;  // the step whose socket is shut, -1 for none
        int of = -1;  // Settle and GiveBack: the step whose place
    };
    constexpr bool S = false, K = true;
    const std::vector<Step> steps = {
        {Op::Take, "127.0.0.1", S, 0, false, -1},
        {Op::Take, "10.0.0.1", S, 0, true, -1},
        {Op::Take, "10.0.0.1", S, 0, true, -1},
        {Op::Take, "10.0.0.1", S, 0, false, -1},  // a third of its own
        {Op::Take, "10.0.0.2", S, 0, true, -1},
        {Op::Take, "10.0.0.2", S, 0, true, -1},
        {Op::Take, "10.0.0.3", S, 0, true, -1},
        {Op::Take, "10.0.0.3", S, 0, true, -1},      // six strangers
        {Op::Take, "10.0.0.4", S, 500, false, -1},   // none past the grace yet
        {Op::Take, "192.168.1.9", K, 500, true, -1},  // the places kept for known callers
        {Op::Take, "192.168.1.9", K, 500, true, -1},
        {Op::Take, "192.168.1.10", K, 500, false, -1},
        {Op::Take, "10.0.0.4", S, 1000, true, 1},     // the oldest stalled stranger makes room
        {Op::Take, "192.168.1.10", K, 1000, true, 2},
        {Op::Settle, "", S, 1000, true, -1, 4},       // proven: never cut
        {Op::Take, "10.0.0.5", S, 1000, true, 5},
        {Op::Take, "192.168.1.9", K, 9000, false, -1},  // a third of its own, and known places stay
        {Op::GiveBack, "", S, 9000, true, -1, 1},     // a cut place was given back already
        {Op::Take, "10.0.0.6", S, 9000, true, 6},
    };
    HandshakePlaces incoming;
    const auto base = HandshakePlaces::Clock::now();
    struct Held {
        int mine = -1, far = -1;
        std::optional<HandshakePlaces::Ticket> ticket;
        bool cut = false;
    };
    std::vector<Held> held(steps.size());
    const auto shut = [](const Held& h) {
        char byte;
        return ::recv(h.far, &byte, 1, MSG_DONTWAIT) == 0;
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << " " << s.caller);
        if (s.op == Op::Settle) {
            incoming.settle(*held[s.of].ticket);
            continue;
        }
        if (s.op == Op::GiveBack) {
            const auto before = incoming.taken();
            incoming.give_back(*held[s.of].ticket);
            EXPECT_EQ(incoming.taken(), before);
            continue;
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        held[i].mine = pair[0];
        held[i].far = pair[1];
        held[i].ticket = lan_admit(asio::ip::make_address(s.caller), s.known, pair[0], incoming,
                                   base + std::chrono::milliseconds(s.at_ms));
        EXPECT_EQ(held[i].ticket.has_value(), s.admitted);
        for (std::size_t j = 0; j < i; ++j)
            if (held[j].ticket && !held[j].cut) {
                EXPECT_EQ(shut(held[j]), static_cast<int>(j) == s.cuts) << "the socket of step " << j;
            }
        if (s.cuts >= 0) held[s.cuts].cut = true;
        EXPECT_LE(incoming.taken(), k_max_incoming);
    }
    EXPECT_EQ(incoming.taken(), k_max_incoming);
    for (auto& h : held) {
        if (h.ticket) incoming.give_back(*h.ticket);
        if (h.mine >= 0) ::close(h.mine);
        if (h.far >= 0) ::close(h.far);
    }
    EXPECT_EQ(incoming.taken(), 0u);
}

TEST_F(LanService, ResolvedAdvertisementsAsATable) {
    const DialAllowed allowed = [] { return true; };
    struct Case {
        const char* what;
        std::int64_t own;
        platform::MdnsResolved found;
        bool dial;
        std::optional<std::int64_t> recorded;
    };
    const std::vector<Case> cases = {
        {"own advertisement", 9, advert("9", "192.168.1.9"), false, std::nullopt},
        {"no d", 5, advert(std::nullopt, "192.168.1.9"), false, std::nullopt},
        {"empty d", 5, advert("", "192.168.1.9"), false, std::nullopt},
        {"lone sign", 5, advert("-", "192.168.1.9"), false, std::nullopt},
        {"7x", 5, advert("7x", "192.168.1.9"), false, std::nullopt},
        {"beyond i64", 5, advert("9223372036854775808", "192.168.1.9"), false, std::nullopt},
        {"+-7", 5, advert("+-7", "192.168.1.9"), false, std::nullopt},
        {"public address", 5, advert("9", "8.8.8.8"), false, std::nullopt},
        {"loopback", 5, advert("9", "127.0.0.1"), false, std::nullopt},
        {"+7, larger id, not allow-listed", 5, advert("+7", "10.0.0.7"), false, 7},
        {"smaller id sees larger, allow-listed", 5, advert("9", "192.168.1.9"), true, 9},
        {"larger id only records", 12, advert("9", "192.168.1.9"), false, 9},
    };
    for (const auto& c : cases) {
        auto fresh = std::make_shared<LanDirectState>(std::make_shared<LanPeers>(), host);
        auto& s = c.what == std::string("smaller id sees larger, allow-listed") ? *state : *fresh;
        EXPECT_EQ(lan_on_resolved(s, c.own, c.found, allowed), c.dial) << c.what;
        if (c.recorded) {
            EXPECT_TRUE(s.discovered(*c.recorded)) << c.what;
        }
    }
    EXPECT_FALSE(state->discovered(8));

    // While the service answers, or while a session runs, the peer is only recorded.
    EXPECT_FALSE(lan_on_resolved(*state, 5, advert("9", "10.0.0.9"), [] { return false; }));
    host->live.store(9);
    EXPECT_FALSE(lan_on_resolved(*state, 5, advert("9", "10.0.0.9"), allowed));
    host->live.store(0);
    auto where = state->discovered(9);
    ASSERT_TRUE(where);
    const tcp::endpoint first(asio::ip::make_address("192.168.1.9"), 4000);
    EXPECT_EQ(where->endpoints, (std::vector<tcp::endpoint>{first, {asio::ip::make_address("10.0.0.9"), 4000}}));
    // Another port (anyone may advertise one for the device) is one more candidate: the known ones stay.
    EXPECT_TRUE(lan_on_resolved(*state, 5, advert("9", "10.0.0.66", 4666), allowed));
    where = state->discovered(9);
    ASSERT_EQ(where->endpoints.size(), 3u);
    EXPECT_EQ(where->endpoints.front(), first);
    EXPECT_EQ(where->endpoints.back(), tcp::endpoint(asio::ip::make_address("10.0.0.66"), 4666));
}

// A link-local address is dialled at the interface it was resolved on; without one it cannot be.
TEST_F(LanService, ALinkLocalAddressKeepsTheInterfaceItWasSeenOn) {
    const DialAllowed allowed = [] { return true; };
    auto seen_on = [](std::uint32_t interface) {
        auto found = advert("9", "fe80::9", 4000);
        found.interface = interface;
        return found;
    };
    EXPECT_FALSE(lan_on_resolved(*state, 5, seen_on(0), allowed));
    EXPECT_FALSE(state->discovered(9)) << "no interface: not recorded";
    EXPECT_TRUE(lan_on_resolved(*state, 5, seen_on(3), allowed));
    auto where = state->discovered(9);
    ASSERT_TRUE(where);
    ASSERT_EQ(where->endpoints.size(), 1u);
    const auto v6 = where->endpoints[0].address().to_v6();
    EXPECT_EQ(v6.scope_id(), 3u);
    EXPECT_EQ(asio::ip::address_v6(v6.to_bytes()), asio::ip::make_address("fe80::9"));
    // A unique-local address is the same on every interface.
    auto ula = advert("9", "fd00::9", 4000);
    ula.interface = 3;
    EXPECT_TRUE(lan_on_resolved(*state, 5, ula, allowed));
    EXPECT_EQ(state->discovered(9)->endpoints.back().address().to_v6().scope_id(), 0u);
}

TEST_F(LanService, AFloodOfAdvertisementsIsRememberedWithinBounds) {
    const DialAllowed allowed = [] { return true; };
    ASSERT_TRUE(lan_on_resolved(*state, 5, advert("9", "192.168.1.9"), allowed));
    state->proven_discovered(9, state->discovered(9)->endpoints.front());
    // Devices nobody listed, many more than are kept: the least recently seen make room.
    const std::int64_t first = 1000;
    const std::int64_t last = first + 3 * static_cast<std::int64_t>(k_max_strangers);
    for (std::int64_t id = first; id <= last; ++id)
        EXPECT_FALSE(lan_on_resolved(*state, 5, advert(std::to_string(id), "10.1.0.1"), allowed));
    EXPECT_FALSE(state->discovered(first));
    EXPECT_TRUE(state->discovered(last));
    // One advertised device names addresses without end: the newest are kept, and the one a session
    // was made through stays first.
    for (int i = 0; i < 300; ++i)
        lan_on_resolved(*state, 5, advert("9", "10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)), allowed);
    auto where = state->discovered(9);
    ASSERT_TRUE(where) << "an allow-listed device is never made room for";
    EXPECT_EQ(where->endpoints.size(), k_max_addresses);
    EXPECT_EQ(where->endpoints.front().address(), asio::ip::make_address("192.168.1.9"));
    EXPECT_EQ(where->endpoints.back().address(), asio::ip::make_address("10.2.1.100"));
}

// The allow list changing after discovery changes whether a device may be made room for.
TEST_F(LanService, ADeviceListedAfterItsDiscoveryIsKeptThroughAFlood) {
    const DialAllowed allowed = [] { return true; };
    EXPECT_TRUE(lan_on_resolved(*state, 5, advert("9", "10.0.0.9"), allowed));
    EXPECT_FALSE(lan_on_resolved(*state, 5, advert("7", "10.0.0.7"), allowed));  // not listed yet
    ctx::Key32 k{};
    k.fill(7);
    ASSERT_TRUE(state->peers().touch(7, k, "seven", "linux"));
    ASSERT_TRUE(state->peers().forget(9));
    for (std::int64_t id = 1000; id <= 1000 + 2 * static_cast<std::int64_t>(k_max_strangers); ++id)
        lan_on_resolved(*state, 5, advert(std::to_string(id), "10.1.0.1"), allowed);
    EXPECT_TRUE(state->discovered(7)) << "listed since: never made room for";
    EXPECT_FALSE(state->discovered(9)) << "forgotten since: a stranger like the others";
}

TEST_F(LanService, WithoutAnMdnsDaemonTheStatusSaysSoAndItRetries) {
    state->set_identity(LanIdentity{"a", "linux", "c", 5, noise::KeyPair::generate().secret});
    EXPECT_EQ(std::get<caps_registry::CapUnsupported>(state->status()).reason.code, "lan_direct_waiting");
    std::atomic<int> attempts{0};
    std::mutex mutex;
    std::vector<platform::MdnsAdvert> adverts;
    platform::MdnsStart fake = [&](const platform::MdnsAdvert& a, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        {
            std::lock_guard lock(mutex);
            adverts.push_back(a);
        }
        if (attempts.fetch_add(1) < 2) return std::unexpected(std::string("Daemon not running"));
        return std::make_unique<platform::MdnsResponder>();
    };
    LanServiceTimings t;
    t.mdns_retry_first = 20ms;
    t.mdns_retry_max = 40ms;
    ctx::core_spawn(lan_service_task(state, fake, [] { return true; }, t));
    auto until = std::chrono::steady_clock::now() + 20s;
    bool saw_unavailable = false;
    while (std::chrono::steady_clock::now() < until) {
        auto status = state->status();
        if (auto* u = std::get_if<caps_registry::CapUnsupported>(&status); u && u->reason.code == "mdns_unavailable") {
            saw_unavailable = true;
            EXPECT_EQ(u->reason.params.at("error"), "Daemon not running");
        }
        if (std::holds_alternative<caps_registry::CapSupported>(status)) break;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(saw_unavailable);
    auto status = state->status();
    ASSERT_TRUE(std::holds_alternative<caps_registry::CapSupported>(status));
    EXPECT_EQ(std::get<caps_registry::CapSupported>(status).detail.at("service"), "_velorn-link._tcp");
    EXPECT_EQ(attempts.load(), 3);
    std::lock_guard lock(mutex);
    EXPECT_EQ(adverts[0].instance, "vlink-5");
    EXPECT_EQ(adverts[0].txt.at("d"), "5");
    EXPECT_EQ(adverts[0].txt.at("v"), "1");
    EXPECT_NE(adverts[0].port, 0);
}

TEST_F(LanService, StopEndsTheServiceWithdrawsTheAdvertisementAndClosesTheListener) {
    state->set_identity(LanIdentity{"a", "linux", "c", 5, noise::KeyPair::generate().secret});
    struct Withdrawn final : platform::MdnsResponder {
        explicit Withdrawn(std::atomic<bool>& flag) : gone(flag) {}
        ~Withdrawn() override { gone.store(true); }
        std::atomic<bool>& gone;
    };
    std::atomic<bool> withdrawn{false};
    std::atomic<std::uint16_t> port{0};
    platform::MdnsStart fake = [&](const platform::MdnsAdvert& a, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        port.store(a.port);
        return std::make_unique<Withdrawn>(withdrawn);
    };
    auto serving = ctx::core_spawn(lan_service_task(state, fake, [] { return true; }));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (port.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_NE(port.load(), 0);

    state->stop();
    state->stop();  // a second stop changes nothing
    while (!(serving.is_ready() && withdrawn.load()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(serving.is_ready()) << "the service task ended";
    EXPECT_TRUE(withdrawn.load()) << "the advertisement was withdrawn";
    asio::io_context io;
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect({asio::ip::address_v4::loopback(), port.load()}, ec);
    EXPECT_TRUE(ec) << "nothing listens any more";
}

// Signed out, the advertisement is withdrawn and advertisements found are neither recorded nor
// dialled; the identity adopted after the next sign-in is advertised.
TEST_F(LanService, SignOutWithdrawsTheAdvertisementUntilTheNextIdentity) {
    state->set_identity(LanIdentity{"a", "linux", "c", 5, noise::KeyPair::generate().secret});
    struct Advert final : platform::MdnsResponder {
        Advert(std::atomic<int>& live) : count(live) { count.fetch_add(1); }
        ~Advert() override { count.fetch_sub(1); }
        std::atomic<int>& count;
    };
    std::atomic<int> live{0};
    std::mutex mutex;
    std::vector<std::string> instances;
    platform::MdnsStart fake = [&](const platform::MdnsAdvert& a, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        std::lock_guard lock(mutex);
        instances.push_back(a.instance);
        return std::make_unique<Advert>(live);
    };
    auto serving = ctx::core_spawn(lan_service_task(state, fake, [] { return true; }));
    const auto supported = [&] { return std::holds_alternative<caps_registry::CapSupported>(state->status()); };
    ASSERT_TRUE(test::core_task::eventually([&] { return live.load() == 1 && supported(); }));

    state->sign_out();
    EXPECT_TRUE(test::core_task::eventually([&] { return live.load() == 0; })) << "withdrawn";
    EXPECT_TRUE(test::core_task::eventually([&] {
        const auto status = state->status();
        const auto* u = std::get_if<caps_registry::CapUnsupported>(&status);
        return u && u->reason.code == "lan_direct_waiting";
    }));
    EXPECT_FALSE(lan_on_resolved(*state, 5, advert("9", "192.168.1.9"), [] { return true; }));
    EXPECT_FALSE(state->discovered(9));

    state->sign_in();
    ASSERT_TRUE(state->adopt_identity(LanIdentity{"a", "linux", "c", 6, noise::KeyPair::generate().secret}));
    EXPECT_TRUE(test::core_task::eventually([&] { return live.load() == 1 && supported(); }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(instances, (std::vector<std::string>{"vlink-5", "vlink-6"}));
    }
    state->stop();
    EXPECT_TRUE(serving.join());
    // The advertisement's own task withdraws it, which the listener's end does not wait for.
    EXPECT_TRUE(test::core_task::eventually([&] { return live.load() == 0; }));
}

TEST_F(LanService, StoppedBeforeItRunsTheServiceNeverListens) {
    state->set_identity(LanIdentity{"a", "linux", "c", 5, noise::KeyPair::generate().secret});
    state->stop();
    std::atomic<int> adverts{0};
    platform::MdnsStart fake = [&](const platform::MdnsAdvert&, platform::MdnsHandlers)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        adverts.fetch_add(1);
        return std::make_unique<platform::MdnsResponder>();
    };
    auto serving = ctx::core_spawn(lan_service_task(state, fake, [] { return true; }));
    EXPECT_TRUE(serving.join());
    EXPECT_EQ(adverts.load(), 0);
}

// The browse resolves first what names a device of the allow list (9 here), by the instance name
// alone, renamed or not.
TEST_F(LanService, FindsNamingAnAllowListedDeviceAreWanted) {
    state->set_identity(LanIdentity{"a", "linux", "c", 5, noise::KeyPair::generate().secret});
    std::promise<platform::MdnsHandlers> given;
    std::atomic<bool> once{false};
    platform::MdnsStart fake = [&](const platform::MdnsAdvert&, platform::MdnsHandlers h)
        -> std::expected<std::unique_ptr<platform::MdnsResponder>, std::string> {
        if (!once.exchange(true)) given.set_value(std::move(h));
        return std::make_unique<platform::MdnsResponder>();
    };
    auto serving = ctx::core_spawn(lan_service_task(state, fake, [] { return true; }));
    auto handlers = given.get_future();
    ASSERT_EQ(handlers.wait_for(20s), std::future_status::ready);
    const auto wanted = handlers.get().wanted;
    ASSERT_TRUE(wanted);
    const std::pair<const char*, bool> cases[] = {
        {"vlink-9", true}, {"vlink-9 #2", true}, {"vlink-77", false}, {"vlink-9x", false},
        {"vlink-", false}, {"ghost-9", false},   {"vlink-99", false},
    };
    for (const auto& [name, is_wanted] : cases) EXPECT_EQ(wanted(name), is_wanted) << name;
    state->stop();
    EXPECT_TRUE(serving.join());
}

TEST(AvahiMdns, StartsOrSaysWhyNot) {
    platform::MdnsHandlers handlers;
    auto responder = platform::mdns_start(platform::MdnsAdvert{"_velorn-link._tcp", "vlink-test", 4000, {{"d", "1"}}}, handlers);
    if (!responder) {
        EXPECT_FALSE(responder.error().empty());
        GTEST_SKIP() << "no mDNS daemon here: " << responder.error();
    }
    SUCCEED();
}

}  // namespace lan_service_test
}  // namespace velorn::core::link::lan
