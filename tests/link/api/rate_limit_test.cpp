#include "core/src/link/api/rate_limit.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/src/link/api/retry_after.hpp"
#include "tests/link/api/link_api_fixture.hpp"

namespace velorn::core::link::api {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitBucket, SortsByMethodAndPath) {
    const struct {
        const char* method;
        const char* path;
        const char* bucket;
    } cases[] = {
        {"POST", "/api/link/sessions", "link-create"},
        {"POST", "/api/link/sessions/", "link-create"},
        {"POST", "/api/link/sessions?x=1", "link-create"},
        {"POST", "/api/link/sessions/ab-1/ticket", "tickets"},
        {"GET", "/api/link/sessions/ab-1/ticket", "link-read"},
        {"DELETE", "/api/link/sessions/ab-1", "link-write"},
        {"POST", "/api/link/sessions/ab-1/reject", "link-write"},
        {"PUT", "/api/link/sessions", "link-write"},
        {"GET", "/api/kvm/devices", "kvm-read"},
        {"POST", "/api/kvm/sessions/1/accept", "kvm-write"},
        {"POST", "/api/kvm/sessions", "kvm-create"},
        {"POST", "/api/kvm/sessions/", "kvm-create"},
        {"POST", "/api/kvm/sessions?x=1", "kvm-create"},
        {"POST", "/api/kvm/sessions/3f2a-0b/ticket", "kvm-ticket"},
        {"GET", "/api/kvm/sessions?live=1", "kvm-read"},
        {"PUT", "/api/kvm/devices/self", "kvm-write"},
        {"PUT", "/api/kvm/sessions", "kvm-write"},
        {"DELETE", "/api/kvm/sessions/3f2a-0b", "kvm-write"},
        {"GET", "/api/kvm", "link-read"},
        {"GET", "/api/kvm/", "link-read"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_limit_bucket(c.method, c.path), c.bucket) << c.method << " " << c.path;
}

TEST(RateLimitWindow, AdmitsTheBudgetPerSixtySeconds) {
    for (const auto& [bucket, budget] : {std::pair{"link-write", 54}, std::pair{"link-read", 270},
                                         std::pair{"kvm-create", 54}, std::pair{"kvm-ticket", 270}}) {
        RateLimiter limiter;
        test::TestClock clock;
        const Instant first = clock.now();
        for (int i = 0; i < budget; ++i) {
            ASSERT_TRUE(limiter.try_acquire(bucket, clock.now())) << bucket << " " << i;
            clock.advance(10ms);
        }
        EXPECT_FALSE(limiter.try_acquire(bucket, clock.now())) << bucket;
        // One place of headroom lets one request more through, and only one.
        EXPECT_TRUE(limiter.try_acquire(bucket, clock.now(), 1)) << bucket;
        EXPECT_FALSE(limiter.try_acquire(bucket, clock.now(), 1)) << bucket;
        EXPECT_TRUE(limiter.try_acquire("tickets", clock.now()));  // other buckets are unaffected
        clock.advance(first + 60s - clock.now() - 1ms);
        EXPECT_FALSE(limiter.try_acquire(bucket, clock.now())) << bucket;
        clock.advance(11ms);  // the two oldest admissions are now 60 s old
        EXPECT_TRUE(limiter.try_acquire(bucket, clock.now())) << bucket;
        EXPECT_FALSE(limiter.try_acquire(bucket, clock.now())) << bucket;
    }
}

TEST(RateLimitCooldown, BacksOffFiveToSixtyWithoutRetryAfter) {
    RateLimiter limiter;
    test::TestClock clock;
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 6; ++i) {
        got.push_back(limiter.on_429("link-read", std::nullopt, clock.now()));
        EXPECT_TRUE(limiter.in_cooldown("link-read", clock.now()));
        clock.advance(std::chrono::seconds(got.back()));
        EXPECT_FALSE(limiter.in_cooldown("link-read", clock.now()));
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{5, 10, 20, 40, 60, 60}));
    limiter.clear("link-read");  // a reply other than 429 starts it over
    EXPECT_EQ(limiter.on_429("link-read", std::nullopt, clock.now()), 5u);
}

TEST(RateLimitCooldown, ClampsRetryAfter) {
    RateLimiter limiter;
    test::TestClock clock;
    EXPECT_EQ(limiter.on_429("tickets", 30, clock.now()), 30u);
    EXPECT_EQ(limiter.on_429("tickets", 0, clock.now()), 1u);
    EXPECT_EQ(limiter.on_429("tickets", 500, clock.now()), 120u);
    // Retry-After still counted the strikes.
    EXPECT_EQ(limiter.on_429("tickets", std::nullopt, clock.now()), 40u);
}

TEST(RetryAfter, ReadsWholeSecondsOnly) {
    const struct {
        std::optional<std::string_view> header;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"30", 30},
        {" \t+7 ", 7},
        {"600", 600},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"5\x01", std::nullopt},
        {"++5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_secs(c.header), c.secs) << c.header.value_or("<none>");
}

TEST_F(LinkApiTest, TheLocalWindowRefusesWithoutSending) {
    for (int i = 0; i < 54; ++i) {
        auto r = run(link_api_end_session(client, fmt::format("dead-{:04}", i), "done"));
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().code, "not_found");
    }
    auto refused = run(link_api_end_session(client, "dead-0054", "done"));
    ASSERT_FALSE(refused);
    // The 54 were admitted at once: the next place opens when they leave the window, 60 s on.
    EXPECT_EQ(refused.error(), (LinkApiError{"rate_limited", {}, 429, 60}));
    EXPECT_EQ(buckets()["link-write"], 54);
    clock.advance(59'500ms);
    auto later = run(link_api_end_session(client, "dead-0054", "done"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), (LinkApiError{"rate_limited", {}, 429, 1}));

    // Reads have a budget of their own.
    auto read = run(link_api_get_session(client, "dead-0000"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "not_found");

    clock.advance(500ms);
    auto again = run(link_api_end_session(client, "dead-0055", "done"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "not_found");
    EXPECT_EQ(buckets()["link-write"], 55);
}

TEST_F(LinkApiTest, HonoursRetryAfterWithoutSendingDuringTheBackOff) {
    const std::string path = "/api/link/sessions/abc-1";
    service().set_faults({{"path", path}, {"status", 429}, {"retryAfter", 30}, {"times", 1}});
    auto first = run(link_api_get_session(client, "abc-1"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (LinkApiError{"rate_limited", {}, 429, 30}));

    clock.advance(28'500ms);
    auto cooling = run(link_api_get_session(client, "abc-1"));
    ASSERT_FALSE(cooling);
    EXPECT_EQ(cooling.error(), (LinkApiError{"rate_limited", {}, 429, 2}));  // 1.5 s left, rounded up
    clock.advance(500ms);
    EXPECT_EQ(logged(path).size(), 1u);

    // Other buckets are not held back.
    auto write = run(link_api_end_session(client, "abc-1", "done"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().code, "not_found");

    clock.advance(1s);
    auto after = run(link_api_get_session(client, "abc-1"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "not_found");
    EXPECT_EQ(logged(path).size(), 3u);
}

TEST_F(LinkApiTest, ClampsTheServiceRetryAfterAndBacksOffWithoutOne) {
    const std::string path = "/api/link/sessions/abc-2";
    const struct {
        nlohmann::json retry_after;  // null: none
        std::chrono::seconds cool;
    } steps[] = {
        {500, 120s}, {0, 1s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 20s}, {nullptr, 40s},
    };
    for (const auto& step : steps) {
        nlohmann::json rule = {{"path", path}, {"status", 429}, {"times", 1}};
        if (!step.retry_after.is_null()) rule["retryAfter"] = step.retry_after;
        service().set_faults(rule);
        auto r = run(link_api_get_session(client, "abc-2"));
        ASSERT_FALSE(r);
        ASSERT_EQ(r.error().code, "rate_limited");
        clock.advance(step.cool - 1ms);
        EXPECT_TRUE(limiter->in_cooldown("link-read", clock.now())) << step.retry_after;
        clock.advance(1ms);
        EXPECT_FALSE(limiter->in_cooldown("link-read", clock.now())) << step.retry_after;
    }
}

// A copy of a client (a session's service calls keep one) holds its limiter: the request it makes
// after whoever set the limiter up has let go still counts there.
TEST_F(LinkApiTest, AClientKeepsItsLimiterAfterItsMakerLetsGo) {
    LinkApiClient copy = client;
    std::weak_ptr<RateLimiter> watched;
    {
        auto own = std::make_shared<RateLimiter>();
        copy.limiter = own;
        watched = own;
    }
    service().set_faults({{"path", "/api/link/sessions/abc-3"}, {"status", 429}, {"retryAfter", 30}, {"times", 1}});
    auto r = run(link_api_get_session(copy, "abc-3"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "rate_limited");
    auto kept = watched.lock();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->in_cooldown("link-read", clock.now()));
}

}  // namespace
}  // namespace velorn::core::link::api
