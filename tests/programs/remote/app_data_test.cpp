// App-data changes forwarded to the program as the bridge event "app_data_changed": by program id,
// by the sign-in client id the service names (looked up once), and events that are not usable.

#include <gtest/gtest.h>

#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/state.hpp"
#include "tests/programs/remote/remote_fixture.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::test {
namespace app_data_test {

using nlohmann::json;

class AppData : public RemoteFixture {
  protected:
    std::size_t lookups() {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r["path"] == std::string("/api/programs/") + k_program) ++n;
        return n;
    }
};

TEST_F(AppData, DeliveredByProgramIdWithoutAskingTheService) {
    EXPECT_EQ(call("program_app_data_changed",
                   json{{"ev", {{"clientId", k_program}, {"key", "notes.v1"}, {"version", {{"x", 1}}}}}}),
              true);
    // An event has no answer: the program logs it when it has read it.
    ASSERT_TRUE(core_task::eventually([&] { return bridge_lines().size() == 1; }));
    const auto lines = bridge_lines();
    EXPECT_EQ(lines[0], R"({"event":"app_data_changed","params":{"key":"notes.v1","version":null,"deleted":false}})");
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(AppData, DeliveredBySignInClientLookedUpOnce) {
    control("POST", "/__test/programs",
            json{{"store", {{k_program, {{"body", {{"login", {{"clientId", " cl-notes "}}}}}}}}}});
    const json ev = {{"ev", {{"clientId", "cl-notes"}, {"key", "k"}, {"version", 3}, {"deleted", true}}}};
    EXPECT_EQ(call("program_app_data_changed", ev), true);
    EXPECT_EQ(call("program_app_data_changed", ev), true);
    EXPECT_EQ(lookups(), 1u);
    EXPECT_TRUE(core_task::eventually([&] { return bridge_lines().size() == 2; }));
    EXPECT_EQ(call("program_app_data_changed", json{{"ev", {{"clientId", "cl-other"}, {"key", "k"}}}}), false);
}

TEST_F(AppData, LookupsAreForgottenAtSignOut) {
    control("POST", "/__test/programs", json{{"store", {{k_program, {{"body", {{"login", {{"clientId", "cl-notes"}}}}}}}}}});
    const json ev = {{"ev", {{"clientId", "cl-notes"}, {"key", "k"}}}};
    EXPECT_EQ(call("program_app_data_changed", ev), true);
    m_harness->app().states().get<app::sync::SyncFeature>()->state().with(
        [](core::sync::SyncRecord& r) { r.session_token = {}; });
    // Signed out: the client id learnt for the account is gone with it.
    EXPECT_EQ(call("program_app_data_changed", ev), false);
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(AppData, UnusableEvents) {
    for (const json& ev : {json{{"clientId", ""}, {"key", "k"}}, json{{"clientId", "a\nb"}, {"key", "k"}},
                           json{{"clientId", std::string(129, 'c')}, {"key", "k"}}, json{{"clientId", k_program}, {"key", "a b"}},
                           json("x")}) {
        EXPECT_EQ(call("program_app_data_changed", json{{"ev", ev}}), false) << ev;
    }
    EXPECT_TRUE(bridge_lines().empty());
    bool resolved = true;
    EXPECT_EQ(call("program_app_data_changed", json{{"ev", {{"clientId", k_program}, {"key", "k"}}}}, &resolved, "other"),
              "forbidden");
    EXPECT_FALSE(resolved);
    EXPECT_EQ(call("program_app_data_changed",
                   json{{"ev", {{"clientId", k_program}, {"key", "k"}, {"version", std::string(65'600, 'v')}}}}),
              "too_large");
}

}  // namespace app_data_test
}  // namespace velorn::test
