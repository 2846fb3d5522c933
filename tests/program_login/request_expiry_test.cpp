// A sign-in request's "expiresAt" in the RFC 3339 forms a service may write.

#include <gtest/gtest.h>

#include "app/src/programs/login/login_rules.hpp"

namespace velorn::app::programs::login {
namespace {

// 2026-01-01T00:00:00Z in Unix milliseconds.
constexpr std::int64_t k_new_year = 1'767'225'600'000;

TEST(LoginRequestExpiry, ExpiresAtTheGivenInstantInAnyWrittenForm) {
    struct Case {
        const char* expires;
        std::int64_t now;
        bool expired;
    };
    const Case cases[] = {
        {"2026-01-01T00:00:00Z", k_new_year, true},
        {"2026-01-01T00:00:00Z", k_new_year - 1, false},
        {"2026-01-01T00:00:00.001Z", k_new_year, false},
        {"2026-01-01T00:00:00.5Z", k_new_year + 500, true},
        {"2026-01-01T00:00:00.123456Z", k_new_year + 124, true},
        {"2026-01-01T00:00:00.123456Z", k_new_year + 122, false},
        {"2026-01-01T00:00:00.123456789+00:00", k_new_year + 124, true},
        {"2026-01-01T03:00:00+03:00", k_new_year, true},
        {"2026-01-01T03:00:00+03:00", k_new_year - 1, false},
        {"2025-12-31T19:00:00-05:00", k_new_year, true},
        {"2026-01-01t00:00:00z", k_new_year, true},
        {"2001-01-01T00:00:00.000000Z", k_new_year, true},
        {"2999-01-01T00:00:00.999999Z", k_new_year, false},
        {"not a date", k_new_year, false},
        {"2001-01-01", k_new_year, false},
    };
    for (const auto& c : cases) {
        const OJson record = {{"userCode", "BCDF-2356"},
                              {"client", {{"clientId", "cl"}}},
                              {"kind", "device"},
                              {"expiresAt", c.expires}};
        const auto r = login_request_matches(record, "BCDF-2356", "cl", c.now);
        if (c.expired) {
            EXPECT_EQ(r, std::unexpected(LoginError::code_not_found_or_expired)) << c.expires << " at " << c.now;
        } else {
            EXPECT_TRUE(r) << c.expires << " at " << c.now;
        }
    }
}

}  // namespace
}  // namespace velorn::app::programs::login
