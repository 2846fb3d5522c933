// `published` in kvm.json: after each registration it follows `enabled` or `controllable`, written only
// when it changes; against the stand-in, sharing turned fully off is registered once more (nothing
// left to control) and then no longer.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/grants/mutations.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/api.hpp"
#include "tests/kvm/cmds/kvm_road.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_published_test {
namespace {

using namespace velorn;
using nlohmann::json;
using test::core_task::eventually;

TEST(KvmPublished, FollowsTheSwitchesAndIsSavedOnlyWhenItChanges) {
    const struct {
        bool enabled, controllable, before, keep_on;
        bool after;
    } cases[] = {
        {false, false, true, false, false},  // turned fully off: no longer announced
        {false, false, false, false, false},
        {true, false, false, false, true},
        {false, true, false, false, true},
        {true, true, true, false, true},
        {false, false, true, true, true},  // the record just sent may be outdated
        {false, false, false, true, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto kvm = app::kvm::kvm_shared_load(dir.path());
        core::kvm::session::Settings s = kvm->settings();
        s.enabled = c.enabled;
        s.controllable = c.controllable;
        s.published = c.before;
        kvm->set_settings(s);
        const auto changed = kvm->update_published(c.keep_on);
        const std::string name = ::testing::PrintToString(std::vector<bool>{c.enabled, c.controllable, c.before, c.keep_on});
        EXPECT_EQ(kvm->settings().published, c.after) << name;
        EXPECT_EQ(changed, c.after == c.before ? std::nullopt : std::optional(c.after)) << name;
        const auto file = core::fs::read_file(dir / "kvm.json");
        ASSERT_EQ(file.has_value(), c.after != c.before) << name;
        if (file) {
            EXPECT_EQ(json::parse(*file)["published"], c.after) << name;
        }
    }
}

constexpr std::int64_t k_self = 41, k_peer = 42;
const core::ctx::Key32 k_peer_key{7};

class KvmPublishedRoad : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        h = test::kvm_road::app_on(service());
        auto listed = service().call("POST", "/__test/grants/devices",
                                     json::array({{{"deviceId", k_self}, {"name", "me"}, {"publicKey", "OLD"}},
                                                  {{"deviceId", k_peer}, {"name", "peer"},
                                                   {"publicKey", core::grants::key_text(k_peer_key)}}})
                                         .dump());
        ASSERT_TRUE(listed && listed->status == 200);
        test::kvm_road::sign_in(service(), "tok-p", k_self, "pkey", true);
        kvm = h->app().states().get<app::kvm::KvmShared>();
        ASSERT_TRUE(kvm);
        ASSERT_TRUE(core::grants::grants_store());
    }

    void TearDown() override {
        input_grant(false);  // the store is the process's
        h.reset();
    }

    // A peer's input grant here: what makes this device controllable.
    void input_grant(bool on) {
        auto store = core::grants::grants_store();
        if (!store) return;
        store->with_grants([&](core::grants::GrantsFile& g) {
            auto set = core::grants::grants_set_feature(g, k_peer, "peer", k_peer_key, core::grants::GrantFeature::Input,
                                                        on, 1'700'000'000'000);
            EXPECT_TRUE(set) << set.error().text();
        });
    }

    // The switches of each registration the service received, in order.
    std::vector<std::pair<bool, bool>> registrations() const {
        std::vector<std::pair<bool, bool>> out;
        for (const auto& e : service().requests()) {
            if (e["method"] != "PUT" || e["path"] != "/api/kvm/devices/self") continue;
            const json& caps = e["json"]["caps"];
            out.emplace_back(caps["control"].get<bool>(), caps["controllable"].get<bool>());
        }
        return out;
    }

    // This device's caps as the service lists them.
    json listed_caps() const {
        auto client = core::kvm::session::kvm_api_client();
        EXPECT_TRUE(client);
        if (!client) return {};
        auto list = test::core_task::run(core::kvm::session::kvm_api_list_devices(*client));
        EXPECT_TRUE(list);
        if (!list) return {};
        for (const auto& d : *list)
            if (d["deviceId"] == k_self) return d["caps"];
        return {};
    }

    bool published_is(bool on) const {
        auto file = core::fs::read_file(kvm->dir() / "kvm.json");
        return kvm->settings().published == on && file && json::parse(*file)["published"] == on;
    }

    std::unique_ptr<test::AppHarness> h;
    std::shared_ptr<app::kvm::KvmShared> kvm;
};

TEST_F(KvmPublishedRoad, SharingTurnedOffIsRegisteredOnceAndTheDeviceIsNoLongerControllable) {
    service().clear_requests();
    input_grant(true);
    (void)kvm->set_enabled(true, true);
    // Its first reconciliation registers.
    ASSERT_TRUE(app::kvm::kvm_controller_start(h->app(), test::kvm_road::still_capture_ports()));
    ASSERT_TRUE(eventually([&] { return published_is(true); }));
    EXPECT_EQ(listed_caps()["controllable"], true);

    (void)kvm->set_enabled(false, false);
    input_grant(false);
    ASSERT_TRUE(kvm->post_settings_changed());
    ASSERT_TRUE(eventually([&] { return published_is(false); }));
    const json caps = listed_caps();
    EXPECT_EQ(caps["control"], false);
    EXPECT_EQ(caps["controllable"], false);

    // Nothing more is registered while sharing stays off; turned on again, it is announced again.
    ASSERT_TRUE(kvm->post_settings_changed());
    ASSERT_TRUE(h->call("kvm_status").resolved);  // after the change was handled
    (void)kvm->set_enabled(true, false);
    ASSERT_TRUE(kvm->post_settings_changed());
    ASSERT_TRUE(eventually([&] { return published_is(true); }));
    // Announced, then sharing off once, then on again. A registration still due from the start (one
    // more when something changed while the first ran) may go out between the two switches turned
    // off, with sharing off and the grant not yet withdrawn: what the device was at that moment.
    using Switches = std::vector<std::pair<bool, bool>>;
    const Switches sent = registrations();
    const auto off = std::find(sent.begin(), sent.end(), std::pair{false, false});
    ASSERT_NE(off, sent.end()) << ::testing::PrintToString(sent);
    ASSERT_NE(off, sent.begin()) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent.front(), (std::pair{true, true})) << ::testing::PrintToString(sent);
    EXPECT_TRUE(std::all_of(sent.begin(), off,
                            [](const auto& s) { return s == std::pair{true, true} || s == std::pair{false, true}; }))
        << ::testing::PrintToString(sent);
    EXPECT_EQ(Switches(off, sent.end()), (Switches{{false, false}, {true, false}})) << ::testing::PrintToString(sent);
}

}  // namespace
}  // namespace kvm_published_test
