#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/signal/ws_relay.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::core::link::signal {
namespace {

using namespace std::chrono_literals;
using chan::ChanError;
using chan::ChanResult;
using noise_tcp::Bytes;
using nlohmann::json;

constexpr const char* k_token = "relay-user";

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

using Connected = ChanResult<std::shared_ptr<WsRelay>>;

struct Session {
    std::string id;
    std::string relay_url;
    std::string ticket_a;
    std::string ticket_b;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RelayTest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", k_token}, {"userId", 3}});
        auto ca = net::ExtraCa::load(service().ca_file());
        ASSERT_TRUE(ca);
        options.extra_ca = *ca;
        options.resolve = {service().curl_resolve_entry()};
    }

    json post(const std::string& path, const json& body = json::object()) {
        auto request = service().prepare("POST", path);
        request.headers = {std::string("Authorization: Bearer ") + k_token, "Content-Type: application/json"};
        request.body = body.dump();
        auto reply = test::https_request(request);
        EXPECT_TRUE(reply && reply->status / 100 == 2) << path;
        return reply && !reply->body.empty() ? json::parse(reply->body) : json();
    }

    Session session() {
        const json created = post("/api/link/sessions", {{"peerDeviceId", 11}});
        const std::string id = created["sessionId"];
        const json accepted = post("/api/link/sessions/" + id + "/accept");
        return {id, created["relayUrl"], created["ticket"], accepted["ticket"]};
    }

    ctx::Pending<Connected> connect(const std::string& url, const std::string& ticket,
                                    std::chrono::milliseconds ready = 10s) {
        return ctx::core_spawn(signal_ws_connect(ready, url, ticket, options));
    }

    static Connected joined(const ctx::Pending<Connected>& p) {
        auto j = p.join();
        if (!j) return chan::chan_fail(ChanError::text("join: " + j.error().what));
        return std::move(*j);
    }

    // Two relay ends of one session, paired.
    std::pair<std::shared_ptr<WsRelay>, std::shared_ptr<WsRelay>> pair(const Session& s) {
        auto a = connect(s.relay_url, s.ticket_a);
        auto b = connect(s.relay_url, s.ticket_b);
        Connected ra = joined(a), rb = joined(b);
        EXPECT_TRUE(ra) << (ra ? "" : ra.error().to_text());
        EXPECT_TRUE(rb) << (rb ? "" : rb.error().to_text());
        if (!ra || !rb) return {};
        return {std::move(*ra), std::move(*rb)};
    }

    // The relay control: a text to one side, or a close with a reason. False while it is not connected.
    bool relay_send(const Session& s, const std::string& side, const json& what) {
        json body = what;
        body["sessionId"] = s.id;
        body["side"] = side;
        auto reply = service().call("POST", "/__test/link/relay-send", body.dump());
        return reply && reply->status == 204;
    }

    void wait_connected(const Session& s, const std::string& side) {
        for (int i = 0; i < 500 && !relay_send(s, side, {{"text", "{}"}}); ++i) std::this_thread::sleep_for(10ms);
    }

    RelayOptions options;
};

TEST_F(RelayTest, PairsTwoClientsByTicketAndCarriesBinaryBothWays) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path(), noise_tcp::PathCode::Ws);

    const Bytes big(1 << 20, 0x5a);
    ASSERT_TRUE(run(a->send(bytes_of("hello"))));
    ASSERT_TRUE(run(a->send(Bytes{})));
    ASSERT_TRUE(run(a->send(big)));
    EXPECT_EQ(run(b->recv()).value(), bytes_of("hello"));
    EXPECT_EQ(run(b->recv()).value(), Bytes{});
    EXPECT_EQ(run(b->recv()).value(), big);
    ASSERT_TRUE(run(b->send(bytes_of("back"))));
    EXPECT_EQ(run(a->recv()).value(), bytes_of("back"));

    // One side leaves: the other's loop ends and its pipe reports closed.
    b.reset();
    EXPECT_EQ(run(a->recv()).error(), ChanError::closed());
    EXPECT_EQ(run(a->send(bytes_of("late"))).error(), ChanError::closed());

    for (const auto& entry : service().requests()) {
        if (entry["path"] != "/api/link/relay") continue;
        const std::string auth = entry["headers"]["authorization"];
        EXPECT_TRUE(auth == "Kvm " + s.ticket_a || auth == "Kvm " + s.ticket_b) << auth;
        EXPECT_FALSE(entry["headers"].contains("origin"));
    }
}

TEST_F(RelayTest, IgnoresTextMessagesOtherThanItsOwn) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    for (const char* text : {"not json", "\"peer\"", R"({"t":"PEER"})", R"({"t":5})", R"({"x":"end"})", R"({"t":"peer"})"})
        ASSERT_TRUE(relay_send(s, "a", {{"text", text}})) << text;
    ASSERT_TRUE(run(b->send(bytes_of("after"))));
    EXPECT_EQ(run(a->recv()).value(), bytes_of("after"));
}

TEST_F(RelayTest, KeepsTheRelaysCloseReason) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(run(b->send(bytes_of("last"))));
    EXPECT_EQ(run(a->recv()).value(), bytes_of("last"));
    ASSERT_TRUE(relay_send(s, "a", {{"close", "session moved"}}));
    EXPECT_EQ(run(a->recv()).error(), ChanError::closed());
    EXPECT_EQ(a->end_reason(), "session moved");
}

TEST_F(RelayTest, LosesNothingWhileTheReaderLagsBehind) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    constexpr int k_count = 1500;
    constexpr std::size_t k_size = 16 * 1024;  // 24 MiB in all: more than the queues and sockets hold
    auto sender = ctx::core_spawn([](WsRelay& to) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < k_count; ++i) {
            Bytes m(k_size, static_cast<std::uint8_t>(i));
            if (!co_await to.send(std::move(m))) co_return false;
        }
        co_return true;
    }(*b));
    for (int i = 0; i < k_count; ++i) {
        auto m = run(a->recv());
        ASSERT_TRUE(m) << i;
        ASSERT_EQ(m->size(), k_size);
        ASSERT_EQ((*m)[0], static_cast<std::uint8_t>(i)) << i;
    }
    EXPECT_TRUE(sender.join().value());
}

// A relay that takes nothing more from this end (here: its peer reads nothing, and the relay holds
// back): one write that has not gone out within the stall bound ends the connection, so a session over
// it fails instead of staying up with every send waiting.
TEST_F(RelayTest, AWriteTheRelayNeverTakesEndsTheConnection) {
    const Session s = session();
    options.write_stall = 500ms;
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    // b never reads; a sends until its sends wait for room (or fail once the connection ended).
    auto sender = ctx::core_spawn([](WsRelay& to) -> boost::asio::awaitable<int> {
        for (int i = 0; i < 20'000; ++i) {
            if (!co_await to.send(Bytes(64 * 1024, 1))) co_return i;
        }
        co_return -1;
    }(*a));
    ASSERT_TRUE(test::core_task::eventually([&] { return sender.is_ready(); })) << "a's sends end";
    auto sent = sender.join();
    ASSERT_TRUE(sent);
    EXPECT_GE(*sent, 0) << "a send failed: the connection ended";
    auto after = run(a->recv());
    EXPECT_FALSE(after);
}

// Two senders and a receiver on one end, an echo on the other, all at once on the runtime's workers:
// each sender's messages come back complete and in its order, whether the loop took a call at once or
// queued it behind the other worker.
TEST_F(RelayTest, KeepsEachSendersOrderWhileCallsOverlap) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    constexpr int k_each = 400;
    auto echo = ctx::core_spawn([](WsRelay& end) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < 2 * k_each; ++i) {
            auto m = co_await end.recv();
            if (!m || !co_await end.send(std::move(*m))) co_return false;
        }
        co_return true;
    }(*b));
    auto sender = [](WsRelay& end, std::uint8_t who) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < k_each; ++i) {
            Bytes m(who == 0 ? 16 : 20000, who);  // one record, and two
            m[1] = static_cast<std::uint8_t>(i >> 8);
            m[2] = static_cast<std::uint8_t>(i);
            if (!co_await end.send(std::move(m))) co_return false;
        }
        co_return true;
    };
    auto first = ctx::core_spawn(sender(*a, 0));
    auto second = ctx::core_spawn(sender(*a, 1));
    int next[2] = {0, 0};
    for (int i = 0; i < 2 * k_each; ++i) {
        auto m = run(a->recv());
        ASSERT_TRUE(m) << i;
        ASSERT_GE(m->size(), 3u);
        const int who = (*m)[0];
        ASSERT_LT(who, 2);
        ASSERT_EQ(m->size(), who == 0 ? 16u : 20000u);
        EXPECT_EQ(((*m)[1] << 8) | (*m)[2], next[who]++) << "sender " << who;
    }
    EXPECT_EQ(next[0], k_each);
    EXPECT_EQ(next[1], k_each);
    EXPECT_TRUE(first.join().value());
    EXPECT_TRUE(second.join().value());
    EXPECT_TRUE(echo.join().value());
}

// A receiver on a runtime of its own, not the loop's: each message reaches it in order, then the end.
TEST_F(RelayTest, AReceiverOnAnotherRuntimeGetsEachMessageAndTheEnd) {
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    std::string error;
    auto rt = ctx::Runtime::start({.thread_name = "relay-recv", .workers = 1}, &error);
    ASSERT_TRUE(rt) << error;
    constexpr int k_count = 50;
    // The count of messages seen before the end, or a negative number at the first one out of place.
    auto got = ctx::spawn_on(rt->handle(), [](WsRelay& end) -> boost::asio::awaitable<int> {
        for (int n = 0;; ++n) {
            auto m = co_await end.recv();
            if (!m) co_return m.error() == ChanError::closed() ? n : -1;
            if (m->size() != 1 || (*m)[0] != n) co_return -2 - n;
        }
    }(*a));
    for (int i = 0; i < k_count; ++i) ASSERT_TRUE(run(b->send(Bytes{static_cast<std::uint8_t>(i)})));
    // A send is done once its message is queued: the polite close goes out behind the queue (dropping
    // the end instead would discard what the writer has not written yet).
    run(b->close_politely());
    b.reset();
    auto joined = got.join();
    ASSERT_TRUE(joined) << joined.error().what;
    EXPECT_EQ(*joined, k_count);
}

TEST_F(RelayTest, AMessageOverTheLimitEndsTheConnection) {
    constexpr std::size_t k_limit = 256 * 1024;
    options.max_message_bytes = k_limit;
    const Session s = session();
    auto [a, b] = pair(s);
    ASSERT_TRUE(a && b);
    // Messages up to the limit arrive whole, in order, however their sizes alternate.
    const std::vector<Bytes> fits = {Bytes(k_limit, 0x11), bytes_of("x"), Bytes(k_limit - 1, 0x22), Bytes{}};
    for (const Bytes& m : fits) ASSERT_TRUE(run(b->send(m)));
    for (const Bytes& m : fits) EXPECT_EQ(run(a->recv()).value(), m);
    // One byte more: the reader refuses it rather than growing its buffer, and the pipe ends.
    ASSERT_TRUE(run(b->send(Bytes(k_limit + 1, 0x33))));
    EXPECT_EQ(run(a->recv()).error(), ChanError::closed());
    EXPECT_EQ(run(a->send(bytes_of("late"))).error(), ChanError::closed());
}

TEST_F(RelayTest, WaitsForThePeerNoLongerThanTheReadyTimeout) {
    const Session s = session();
    auto a = run(signal_ws_connect(300ms, s.relay_url, s.ticket_a, options));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), ChanError::timeout());
}

TEST_F(RelayTest, AnEndBeforeThePeerIsClosed) {
    const Session s = session();
    auto a = connect(s.relay_url, s.ticket_a);
    wait_connected(s, "a");
    auto request = service().prepare("DELETE", "/api/link/sessions/" + s.id);
    request.headers = {std::string("Authorization: Bearer ") + k_token, "Content-Type: application/json"};
    request.body = R"({"reason":"user"})";
    ASSERT_TRUE(test::https_request(request));
    const Connected got = joined(a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ChanError::closed());
}

TEST_F(RelayTest, TheHandshakeNeverAnsweredTimesOut) {
    const Session s = session();
    service().set_faults({{"path", "/api/link/relay"}, {"delayMs", 5000}});
    options.connect_deadline = 300ms;
    auto a = run(signal_ws_connect(10s, s.relay_url, s.ticket_a, options));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), ChanError::timeout());
}

TEST_F(RelayTest, RefusesBeforeConnecting) {
    const Session s = session();
    const std::string host_port = s.relay_url.substr(std::string("wss://").size());
    const struct {
        const char* name;
        std::string url;
        std::string ticket;
        std::string error;
    } cases[] = {
        {"TicketWithLineFeed", s.relay_url, "ab\ncd", "ticket"},
        {"TicketWithDelete", s.relay_url, "ab\x7f", "ticket"},
        {"HttpsScheme", "https://" + host_port, s.ticket_a, "relay: scheme https"},
        {"PlainWs", "ws://" + host_port, s.ticket_a, "relay: scheme ws"},
    };
    service().clear_requests();
    for (const auto& c : cases) {
        auto r = run(signal_ws_connect(1s, c.url, c.ticket, options));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_text(), c.error) << c.name;
    }
    auto bad_url = run(signal_ws_connect(1s, "wss://", s.ticket_a, options));
    ASSERT_FALSE(bad_url);
    EXPECT_TRUE(bad_url.error().to_text().starts_with("invalid_url: "));
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(RelayTest, MapsTheHandshakeStatus) {
    const Session s = session();
    const struct {
        const char* name;
        json fault;  // none: an unknown ticket
        std::string error;
    } cases[] = {
        {"UnknownTicket", nullptr, "relay_unauthorized"},
        {"TooMany", {{"path", "/api/link/relay"}, {"status", 429}, {"retryAfter", 5}}, "relay_rate_limited"},
        {"Forbidden", {{"path", "/api/link/relay"}, {"status", 403}}, "relay: status 403"},
    };
    for (const auto& c : cases) {
        if (c.fault.is_null()) {
            service().clear_faults();
        } else {
            service().set_faults(c.fault);
        }
        auto r = run(signal_ws_connect(1s, s.relay_url, c.fault.is_null() ? "unknown" : s.ticket_a, options));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().to_text(), c.error) << c.name;
    }
}

TEST_F(RelayTest, AnUntrustedRelayIsRefused) {
    const Session s = session();
    options.extra_ca.reset();
    auto r = run(signal_ws_connect(1s, s.relay_url, s.ticket_a, options));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_text().starts_with("relay: ")) << r.error().to_text();
}

// A certificate of a trusted authority is not enough: it must name the relay's host. The stand-in's
// names its own domain, localhost and 127.0.0.1; here the same server is reached under another name.
TEST_F(RelayTest, ARelayWhoseCertificateNamesAnotherHostIsRefused) {
    const Session s = session();
    const std::string domain = service().curl_resolve_entry().substr(0, service().curl_resolve_entry().find(':'));
    const auto at = s.relay_url.find(domain);
    ASSERT_NE(at, std::string::npos) << s.relay_url;
    const std::string port = std::to_string(service().port());
    std::string url = s.relay_url;
    url.replace(at, domain.size(), "relay.other.test");
    options.resolve.push_back("relay.other.test:" + port + ":127.0.0.1");
    service().clear_requests();
    auto r = run(signal_ws_connect(1s, url, s.ticket_a, options));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_text().starts_with("relay: ")) << r.error().to_text();
    EXPECT_TRUE(service().requests().empty()) << "the handshake went out";
}

}  // namespace
}  // namespace velorn::core::link::signal
