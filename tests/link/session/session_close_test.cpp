// Closing sessions: the reason the service hears for each cause (the stand-in records the DELETE),
// every handler told exactly once, one close winning over another, and the registry entry.

#include <gtest/gtest.h>

#include "core/src/link/api/client.hpp"
#include "core/src/link/api/sessions.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/session/session_close.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test::session_pair {
namespace session_close_test {

namespace api = core::link::api;
constexpr const char* k_token = "token-user-7";

class SessionClose : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_client = standin_link_client(service(), k_token, 7, limiter);
        session_api = ls::session_api_over(m_client);
    }

    // A session at the service (each for a peer of its own: the service keeps one open per peer).
    std::string created_session() {
        auto created = run(api::link_api_create_session(*m_client, m_next_peer++));
        EXPECT_TRUE(created);
        return created ? created->session_id : std::string();
    }

    // The DELETE bodies and stats bodies the stand-in saw for `id`.
    std::vector<nlohmann::json> logged(const std::string& method, const std::string& path) {
        return standin_logged(service(), method, path);
    }

    std::shared_ptr<ls::LinkSession> session_for(const std::string& id) {
        ls::SessionInit init;
        init.session_id = id;
        init.local = ls::PeerRecord{"local", "linux", "code", 100};
        init.peer = ls::PeerRecord{"peer", "linux", "code", 200};
        init.context = std::make_shared<ls::LinkContext>();
        init.events = events.emitter();
        init.fail_sink = init.events;
        init.api = session_api;
        init.registry = registry;
        init.hold_off = [this](std::int64_t device) { held_off.push_back(device); };
        init.timings = PairOptions::short_timings();
        auto s = ls::LinkSession::create(std::move(init));
        registry->insert_live(200, s);
        return s;
    }

    std::shared_ptr<api::RateLimiter> limiter = std::make_shared<api::RateLimiter>();
    std::shared_ptr<const api::LinkApiClient> m_client;
    std::int64_t m_next_peer = 300;
    std::shared_ptr<ls::SessionApi> session_api;
    std::shared_ptr<ls::LinkState> registry = std::make_shared<ls::LinkState>();
    Recorder events;
    std::vector<std::int64_t> held_off;
};

TEST_F(SessionClose, EachCauseEndsTheSessionAtTheServiceWithItsReason) {
    namespace caps = core::link::caps_registry;
    struct Case {
        ls::CloseCause cause;
        std::optional<std::string> reason;  // none: no DELETE
        bool held_off;
    };
    const std::vector<Case> cases = {
        {ls::CloseCause::local(), "user", false},
        {ls::CloseCause::peer(0), std::nullopt, false},  // the side that closed ends it
        {ls::CloseCause::peer(8), std::nullopt, true},
        {ls::CloseCause::emergency(), "emergency", true},
        {ls::CloseCause::session_ended("revoked"), std::nullopt, false},
        {ls::CloseCause::transport(), "transport", false},
        {ls::CloseCause::failed(caps::CapUnsupported{{"key_mismatch", {}}, std::nullopt}), "key_mismatch", false},
        {ls::CloseCause::failed(caps::CapUnsupported{{"rtc_offer", {}}, std::nullopt}), "error", false},
    };
    for (const auto& c : cases) {
        const std::string id = created_session();
        const std::string path = "/api/link/sessions/" + id;
        held_off.clear();
        service().clear_requests();
        auto s = session_for(id);
        s->set_path(0);
        auto log = std::make_shared<HandlerLog>();
        auto slot = std::make_shared<ls::HandlerSlot>();
        slot->handler = recording_handler(3, log);
        s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::nullopt, 0, slot, false, 3}; });

        run(s->close(c.cause));
        EXPECT_EQ(s->state(), ls::SessionState::Closed);
        EXPECT_FALSE(registry->live(200)) << ls::close_cause_debug(c.cause);
        ASSERT_TRUE(eventually([&] { return log->close_count() == 1; }));
        EXPECT_EQ(log->closes[0].kind, c.cause.kind);
        // The service hears the final usage report, then the end with its reason.
        ASSERT_TRUE(eventually([&] { return !logged("POST", path + "/stats").empty(); })) << ls::close_cause_debug(c.cause);
        if (c.reason) {
            ASSERT_TRUE(eventually([&] { return !logged("DELETE", path).empty(); })) << *c.reason;
            EXPECT_EQ(logged("DELETE", path)[0], nlohmann::json({{"reason", *c.reason}}));
        } else {
            EXPECT_TRUE(logged("DELETE", path).empty());
        }
        EXPECT_EQ(!held_off.empty(), c.held_off) << ls::close_cause_debug(c.cause);
        // A second close changes nothing and tells nobody again.
        run(s->close(ls::CloseCause::transport()));
        EXPECT_EQ(log->close_count(), 1);
    }
}

TEST_F(SessionClose, TheServiceRecordsTheReasonOfTheSideThatClosed) {
    // Two sessions over WebRTC, each ending the session at the service. a closes as the user's choice
    // and waits its close pause (as long as the product's); b answers a's close record at once.
    capture_log();
    auto rig = Rig::start();
    PairOptions options;
    options.session_id = created_session();
    options.api_a = session_api;
    options.api_b = session_api;
    options.timings.close_pause = 150ms;
    std::string why;
    auto pair = make_pair(*rig, options, &why);
    ASSERT_TRUE(pair) << why;
    const std::string path = "/api/link/sessions/" + options.session_id;
    service().clear_requests();

    run(pair->a.session->close(ls::CloseCause::local()));
    ASSERT_TRUE(eventually([&] { return pair->b.session->state() == ls::SessionState::Closed; }));
    ASSERT_TRUE(eventually([&] { return !logged("DELETE", path).empty(); }));
    // b's close came first and left the end to a: the one end the service saw says "user".
    EXPECT_EQ(logged("DELETE", path), (std::vector<nlohmann::json>{nlohmann::json{{"reason", "user"}}}));
    EXPECT_TRUE(eventually([] { return logged_text().find("link 100: oturum kapandı (Peer(0))") != std::string::npos; }));
}

TEST_F(SessionClose, AFailureIsReportedOnceAsLinkFail) {
    auto s = session_for(created_session());
    run(s->close(ls::CloseCause::failed(core::link::caps_registry::CapUnsupported{{"key_mismatch", {}}, std::nullopt})));
    auto fails = events.named("link:fail");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0]["feature"], "transport_rtc");
    EXPECT_EQ(fails[0]["deviceId"], 200);
    EXPECT_EQ(fails[0]["side"], "local");
    auto statuses = events.named("link:session");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["state"], "closed");
    EXPECT_EQ(statuses.back()["channels"], nlohmann::json::array());
}

TEST_F(SessionClose, TwoClosesAtOnceRunOnce) {
    auto s = session_for(created_session());
    auto log = std::make_shared<HandlerLog>();
    auto slot = std::make_shared<ls::HandlerSlot>();
    slot->handler = recording_handler(3, log);
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::nullopt, 0, slot, false, 3}; });
    auto first = core::ctx::core_spawn(s->close(ls::CloseCause::local()));
    auto second = core::ctx::core_spawn(s->close(ls::CloseCause::transport()));
    ASSERT_TRUE(eventually([&] { return first.is_ready() && second.is_ready(); }));
    ASSERT_TRUE(eventually([&] { return log->close_count() == 1; }));
    const auto kind = log->closes[0].kind;
    EXPECT_TRUE(kind == ls::CloseCause::Kind::Local || kind == ls::CloseCause::Kind::Transport);
    EXPECT_EQ(log->close_count(), 1);
}

// What still ends after a session's close (a channel its handler closes late, a line that reports
// its end) tells the page nothing more: one "closed" per session, and a newer session of the same
// peer that is ready by then is the last the page hears of.
TEST_F(SessionClose, AClosedSessionIsAnnouncedOnce) {
    auto s = session_for(created_session());
    auto newer = session_for(created_session());
    run(s->close(ls::CloseCause::local()));
    newer->set_state(ls::SessionState::Ready);
    ls::link_chan_close(*s, 16, 0, ls::CloseCause::local());
    ls::link_bulk_detach(*s);
    s->announce();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& st : events.named("link:session"))
        if (st["state"] == "closed" || st["state"] == "ready") seen.emplace_back(st["sessionId"], st["state"]);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{s->session_id, "closed"},
                                                                       {newer->session_id, "ready"}}));
    run(newer->close(ls::CloseCause::local()));
}

// Counts the session's calls; on_open throws when told to.
struct ClosingCounter final : ls::ChanHandler {
    explicit ClosingCounter(std::shared_ptr<std::atomic<int>> c) : closings(std::move(c)) {}
    std::uint8_t kind() const override { return 3; }
    void on_open(const ls::ChanContext&) override {}
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override { return {}; }
    void on_close(const ls::CloseCause&) override {}
    void on_closing(const ls::CloseCause&) override { closings->fetch_add(1); }
    std::shared_ptr<std::atomic<int>> closings;
};

// Only a channel still open hears that the session is closing: one already closed, or whose handler
// threw, is not called again.
TEST_F(SessionClose, OnlyOpenChannelsHearTheClosing) {
    const std::string id = created_session();
    auto s = session_for(id);
    struct Case {
        std::uint8_t id;
        bool closed, poisoned;
        int closings;
    };
    const std::vector<Case> cases{{16, false, false, 1}, {18, true, false, 0}, {20, false, true, 0}};
    std::vector<std::shared_ptr<std::atomic<int>>> counts;
    for (const auto& c : cases) {
        counts.push_back(std::make_shared<std::atomic<int>>(0));
        auto slot = std::make_shared<ls::HandlerSlot>();
        slot->handler = std::make_unique<ClosingCounter>(counts.back());
        slot->closed = c.closed;
        slot->poisoned = c.poisoned;
        s->channels.with([&](auto& t) { t[c.id] = ls::ChannelEntry{c.id, std::nullopt, 0, slot, false, 3}; });
    }
    run(s->close(ls::CloseCause::local()));
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(counts[i]->load(), cases[i].closings) << int(cases[i].id);
    // The end the close sent reaches the service before the test (and the client its request uses) goes.
    EXPECT_TRUE(eventually([&] { return !logged("DELETE", "/api/link/sessions/" + id).empty(); }));
}

TEST_F(SessionClose, ANewerSessionOfTheDeviceStaysInTheRegistry) {
    const std::string old_id = created_session(), newer_id = created_session();
    auto old_session = session_for(old_id);
    auto newer = session_for(newer_id);
    run(old_session->close(ls::CloseCause::local()));
    EXPECT_EQ(registry->live(200), newer);
    run(newer->close(ls::CloseCause::local()));
    // Both ends reach the service before the test (and the client its requests use) goes away.
    for (const auto& id : {old_id, newer_id})
        EXPECT_TRUE(eventually([&] { return !logged("DELETE", "/api/link/sessions/" + id).empty(); })) << id;
}

// A line transport that only notes its close.
class NotingTransport final : public ls::LineTransport {
  public:
    boost::asio::awaitable<core::link::chan::ChanResult<void>> write(Bytes) override {
        co_return core::link::chan::ChanResult<void>{};
    }
    boost::asio::awaitable<core::link::chan::ChanResult<Bytes>> read() override {
        co_return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    }
    void close() override { closed = true; }
    std::atomic<bool> closed{false};
};

TEST_F(SessionClose, AStopAtExitEndsEverythingAtOnceAndALaterCloseDoesNothing) {
    const auto id = created_session();
    auto s = session_for(id);
    auto log = std::make_shared<HandlerLog>();
    auto slot = std::make_shared<ls::HandlerSlot>();
    slot->handler = recording_handler(3, log);
    s->channels.with([&](auto& t) { t[16] = ls::ChannelEntry{16, std::nullopt, 0, slot, false, 3}; });
    auto control = std::make_shared<NotingTransport>();
    auto data = std::make_shared<NotingTransport>();
    ls::link_line_insert(*s, 0, std::make_shared<ls::FrameLine>(ls::LineKind::DataChannel, 0, control, false, 0, nullptr));
    ls::link_line_insert(*s, 16, std::make_shared<ls::FrameLine>(ls::LineKind::DataChannel, 16, data, false, 16, nullptr));
    core::ctx::Completer<core::link::chan::ChanResult<void>> open;
    auto answer = open.pending();
    s->pending_opens.with([&](auto& t) { t.insert_or_assign(18, ls::PendingOpen{std::move(open), std::nullopt}); });

    ls::link_session_stop_now(s);
    EXPECT_TRUE(s->closing.load());
    EXPECT_EQ(s->state(), ls::SessionState::Closed);
    EXPECT_TRUE(control->closed.load());
    EXPECT_TRUE(data->closed.load());
    EXPECT_EQ(log->close_count(), 1);
    ASSERT_TRUE(answer.is_ready());
    auto got = answer.join();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().kind, core::link::chan::ChanError::Kind::Closed);
    EXPECT_EQ(registry->live(200), nullptr);  // the live table keeps nothing of a stopped session
    auto statuses = events.named("link:session");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["state"], "closed");

    run(s->close(ls::CloseCause::transport()));
    ls::link_session_stop_now(s);
    EXPECT_EQ(log->close_count(), 1);
    EXPECT_TRUE(logged("DELETE", "/api/link/sessions/" + id).empty());  // the exit ends it at the service
}

}  // namespace session_close_test
}  // namespace velorn::test::session_pair
