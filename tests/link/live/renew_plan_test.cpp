// When a live session renews itself at the service, tick by tick (5 s apart) against services that
// grant long or short lifetimes, answer without an expiry or with one already past, fail, or no
// longer know the session.

#include <gtest/gtest.h>

#include <ctime>

#include "core/src/link/connect/live/renew_plan.hpp"

namespace velorn::core::link::connect::testing {
namespace renew_plan_test {

std::string utc_text(std::int64_t unix_secs) {
    const std::time_t t = static_cast<std::time_t>(unix_secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

struct Case {
    std::string name;
    std::optional<std::int64_t> first_expiry;  // seconds after the start; none: the record had none
    std::optional<std::int64_t> grants;        // what each answer grants; none: an answer without expiry
    std::string fails;                         // the code of every answer, or "" for success
    std::int64_t horizon;                      // seconds of ticks
    std::vector<std::int64_t> renewals;        // seconds after the start
};

TEST(RenewPlan, OnceForEachThresholdCrossing) {
    const std::vector<Case> cases = {
        {"exactly 30 minutes left waits a tick", 1'800, 43'200, "", 7'200, {5}},
        {"answers without an expiry", 1'799, std::nullopt, "", 7'200, {0}},
        {"a service granting 10 minutes is asked halfway", 600, 600, "", 1'200, {0, 300, 600, 900, 1'200}},
        {"a minute's grant too", 60, 60, "", 120, {0, 30, 60, 90, 120}},
        {"a grant of seconds waits the floor", 8, 8, "", 120, {0, 30, 60, 90, 120}},
        {"so does an expiry a second ahead", 1'799, 1, "", 120, {0, 30, 60, 90, 120}},
        {"failures wait for the next crossing", 1'799, 0, "network", 1'000, {0, 450, 900}},
        {"a refused budget waits too", 1'799, 0, "rate_limited", 500, {0, 450}},
        {"a session the service forgot", 1'799, 0, "not_found", 7'200, {0}},
        {"an answer whose expiry has passed counts as a failure", 1'799, -60, "", 1'000, {0, 450, 900}},
        {"an expiry of now as well", 1'799, 0, "", 1'000, {0, 450, 900}},
        {"no expiry, no renewal", std::nullopt, 43'200, "", 7'200, {}},
    };
    const std::int64_t start = 1'800'000'000;
    for (const auto& c : cases) {
        RenewPlan plan;
        std::optional<std::int64_t> expiry;
        if (c.first_expiry) expiry = start + *c.first_expiry;
        std::vector<std::int64_t> renewals;
        for (std::int64_t at = 0; at <= c.horizon; at += 5) {
            const std::int64_t now = start + at;
            if (!plan.due(expiry, now)) continue;
            renewals.push_back(at);
            api::LinkApiResult<std::optional<std::string>> answer;
            if (!c.fails.empty()) {
                answer = api::link_fail(c.fails);
            } else if (c.grants) {
                answer = std::optional<std::string>(utc_text(now + *c.grants));
            } else {
                answer = std::optional<std::string>();
            }
            expiry = plan.settle(answer, now);
        }
        EXPECT_EQ(renewals, c.renewals) << c.name;
    }
}

TEST(RenewPlan, ExpiryTexts) {
    RenewPlan plan;
    const std::int64_t now = 1'800'000'000;
    struct Text {
        std::string answer;
        std::int64_t expiry;
    };
    const std::int64_t nine_utc = *rfc3339_seconds("2027-01-15T09:00:00Z");
    for (const auto& t : std::vector<Text>{{"2027-01-15T10:00:00+01:00", nine_utc},
                                           {"2027-01-15T09:00:00.750Z", nine_utc},
                                           {"15 January 2027", now + k_renew_default_secs}}) {
        EXPECT_EQ(plan.settle(std::optional<std::string>(t.answer), now), t.expiry) << t.answer;
    }
    EXPECT_EQ(plan.settle(api::link_fail("timeout"), now), now + k_renew_failed_secs);
}

}  // namespace renew_plan_test
}  // namespace velorn::core::link::connect::testing
