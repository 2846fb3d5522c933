// The service's check of the channels this side opens: one yes covers a feature's channels on the
// session for a while (a view's screen and cursor channels, a view started again on the same session),
// and a refusal of the request budget, the client's own or the service's 429, is "rate_limited" with
// its wait, never a refusal of the feature.

#include <gtest/gtest.h>

#include "core/src/link/api/client.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/link/api/sessions.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test::session_pair {
namespace server_check_test {

namespace api = core::link::api;
namespace chan = core::link::chan;

class ServerCheck : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_client = standin_link_client(service(), "token-user-11", 11, limiter);
        m_client->clock = &clock;
        if (!s_rig) s_rig = Rig::start();
        auto created = run(api::link_api_create_session(*m_client, 200));
        ASSERT_TRUE(created);
        options.session_id = created->session_id;
        options.api_a = ls::session_api_over(m_client);
        options.clock = &clock;
        std::string why;
        pair = make_pair(*s_rig, options, &why);
        ASSERT_TRUE(pair) << why;
        service().clear_requests();
    }
    static void TearDownTestSuite() { s_rig.reset(); }

    chan::ChanResult<ls::OpenedChannel> open(std::uint8_t kind) {
        return run(pair->a.session->open_channel(kind, "", recording_handler(kind, std::make_shared<HandlerLog>())));
    }
    std::vector<nlohmann::json> checks() {
        return standin_logged(service(), "POST", "/api/link/sessions/" + options.session_id + "/channels");
    }
    std::size_t accepted(std::uint8_t kind) {
        auto& s = *pair->b.services.at(kind);
        std::lock_guard lock(s.mutex);
        return s.accepted.size();
    }

    static std::unique_ptr<Rig> s_rig;
    // Outlives the cases: a closed session's last service calls may still read it afterwards.
    static inline TestClock clock;
    std::shared_ptr<api::RateLimiter> limiter = std::make_shared<api::RateLimiter>();
    std::shared_ptr<api::LinkApiClient> m_client;
    PairOptions options;
    std::unique_ptr<Pair> pair;
};
std::unique_ptr<Rig> ServerCheck::s_rig;

nlohmann::json kind(const char* k) { return nlohmann::json{{"kind", k}}; }

TEST_F(ServerCheck, OneYesCoversTheFeaturesChannelsWhileItHolds) {
    constexpr std::uint8_t k_screen = 5, k_cursor = 8, k_input = 1;
    // A view: its screen and cursor channels are one feature, its input another.
    for (std::uint8_t k : {k_screen, k_cursor, k_input}) ASSERT_TRUE(open(k)) << int(k);
    EXPECT_EQ(checks(), (std::vector<nlohmann::json>{kind("screen"), kind("input")}));
    // The view started again on the same session asks nothing.
    clock.advance(ls::ServerApprovals::k_hold - 1ms);
    for (std::uint8_t k : {k_screen, k_cursor, k_input}) ASSERT_TRUE(open(k)) << int(k);
    EXPECT_EQ(checks().size(), 2u);
    // Once the hold is over the next channel asks again, and its yes holds for the next ones.
    clock.advance(1ms);
    ASSERT_TRUE(open(k_cursor));
    ASSERT_TRUE(open(k_screen));
    EXPECT_EQ(checks(), (std::vector<nlohmann::json>{kind("screen"), kind("input"), kind("screen")}));
    EXPECT_EQ(accepted(k_screen), 3u);
    EXPECT_EQ(accepted(k_cursor), 3u);
}

TEST_F(ServerCheck, ARefusedBudgetIsRateLimitedWithItsWait) {
    // The client's own window: the link-write budget spent 20 s ago frees its first place in 40 s.
    for (std::size_t i = 0; i < api::rate_limit_budget("link-write"); ++i)
        ASSERT_TRUE(limiter->try_acquire("link-write", clock.now()));
    clock.advance(20s);
    auto local = open(5);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), chan::ChanError::text("rate_limited:40"));
    EXPECT_EQ(local.error().to_text(), "rate_limited:40");
    // The service's 429, once the window has room again: its Retry-After.
    clock.advance(40s);
    service().set_faults({{"path", "/api/link/sessions/" + options.session_id + "/channels"},
                          {"status", 429},
                          {"retryAfter", 12},
                          {"times", 1}});
    auto remote = open(1);
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), chan::ChanError::text("rate_limited:12"));
    // Neither reached the peer, and the service saw only the one it refused.
    EXPECT_EQ(accepted(5), 0u);
    EXPECT_EQ(accepted(1), 0u);
    EXPECT_EQ(checks(), (std::vector<nlohmann::json>{kind("input")}));
    // Past the cool-down the feature opens.
    clock.advance(12s);
    EXPECT_TRUE(open(1));
}

}  // namespace server_check_test
}  // namespace velorn::test::session_pair
