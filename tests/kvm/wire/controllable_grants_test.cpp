// The running controller keeps `controllable` equal to whether some peer holds an input grant here:
// given at start-up from the grants file, taken back by a revoke, each change saved and audited.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace kvm_controllable_grants_test {
namespace {

using namespace velorn;
using nlohmann::json;
using test::core_task::eventually;

constexpr const char* k_grants = R"({"mine":[{"grantee":42,"granteeName":"Laptop",
  "granteePk":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=","granteeFp16":"648aa5c579fb30f3",
  "features":["screen","input"],"version":10,"updatedAt":1,"published":true}],"toMe":[]})";

bool stored_controllable(const std::shared_ptr<app::kvm::KvmShared>& kvm) {
    auto text = core::fs::read_file(kvm->dir() / "kvm.json");
    return text && json::parse(*text).value("controllable", false);
}

std::vector<std::string> controllable_rows(const std::shared_ptr<app::kvm::KvmShared>& kvm) {
    std::vector<std::string> out;
    for (const auto& row : core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt)) {
        if (row.event.starts_with("controllable_")) out.insert(out.begin(), row.event + "/" + row.reason);
    }
    return out;
}

TEST(KvmControllable, FollowsTheInputGrants) {
    const char* was = std::getenv("XDG_SESSION_TYPE");
    const std::optional<std::string> session_type = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    test::AppHarness::Options o;
    o.run_setup = false;
    o.kvm_input = true;
    test::AppHarness h(o);
    std::filesystem::create_directories(h.app().dirs().data);
    std::ofstream(h.app().dirs().data / "link_grants.json") << k_grants;
    ASSERT_TRUE(h.application().setup());
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);

    ASSERT_TRUE(eventually([&] { return kvm->settings().controllable; }));
    EXPECT_TRUE(eventually([&] { return stored_controllable(kvm); }));
    EXPECT_TRUE(eventually([&] { return controllable_rows(kvm) == std::vector<std::string>{"controllable_on/grants"}; }))
        << testing::PrintToString(controllable_rows(kvm));

    // Taking back the screen leaves the input grant: nothing changes.
    ASSERT_TRUE(h.call("grant_set", R"({"deviceId":42,"feature":"screen","on":false})").resolved);
    EXPECT_TRUE(kvm->settings().controllable);

    ASSERT_TRUE(h.call("grant_set", R"({"deviceId":42,"feature":"input","on":false})").resolved);
    ASSERT_TRUE(eventually([&] { return !kvm->settings().controllable; }));
    EXPECT_TRUE(eventually([&] { return !stored_controllable(kvm); }));
    // The row follows the saved change.
    EXPECT_TRUE(eventually([&] {
        return controllable_rows(kvm) == std::vector<std::string>{"controllable_on/grants", "controllable_off/grants"};
    })) << testing::PrintToString(controllable_rows(kvm));
    app::kvm::kvm_controller_stop(h.app());
    if (session_type) {
        ::setenv("XDG_SESSION_TYPE", session_type->c_str(), 1);
    } else {
        ::unsetenv("XDG_SESSION_TYPE");
    }
}

}  // namespace
}  // namespace kvm_controllable_grants_test
