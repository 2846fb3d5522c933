// The input and clipboard capabilities read the KVM settings through the adapter: none before the KVM
// state exists ("kvm_off" for all three), then each probe sees the settings as they are at that moment.

#include <gtest/gtest.h>

#include "app/src/kvm/caps_adapter.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_caps_adapter_test {
namespace {

using namespace velorn;
namespace cr = core::link::caps_registry;
namespace caps = app::link::caps;

caps::InputProbeFacts x11_facts(std::optional<caps::KvmSettingsView> settings) {
    caps::InputProbeFacts f;
    f.settings = settings;
    return f;
}

TEST(KvmCapsAdapter, ProbesSeeTheCurrentSettings) {
    // No application, or no KVM state: every input capability is "kvm_off".
    const auto none = x11_facts(app::kvm::kvm_caps_settings_view(nullptr));
    const cr::Cap off = cr::CapUnsupported{cr::Reason{"kvm_off", {}}, std::nullopt};
    EXPECT_EQ(caps::kvm_probe_input_control(none), off);
    EXPECT_EQ(caps::kvm_probe_input_controlled(none), off);
    EXPECT_EQ(caps::kvm_probe_clip_text(none), off);

    test::AppHarness h;
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);
    // Defaults: sharing off, clipboard on: clip text waits for one of the two.
    auto view = app::kvm::kvm_caps_settings_view(&h.app());
    ASSERT_TRUE(view);
    EXPECT_EQ(caps::kvm_probe_clip_text(x11_facts(view)), (cr::Cap{cr::CapDisabled{cr::CapDisabled::By::User}}));

    core::kvm::session::Settings s = kvm->settings();
    s.enabled = false;
    s.controllable = true;
    kvm->set_settings(s);
    view = app::kvm::kvm_caps_settings_view(&h.app());
    EXPECT_EQ(caps::kvm_probe_input_control(x11_facts(view)), (cr::Cap{cr::CapDisabled{cr::CapDisabled::By::User}}));
    EXPECT_EQ(caps::kvm_probe_input_controlled(x11_facts(view)), (cr::Cap{cr::CapSupported{{{"via", "link,relay"}}}}));
    EXPECT_EQ(caps::kvm_probe_clip_text(x11_facts(view)), (cr::Cap{cr::CapSupported{{{"maxKiB", "256"}}}}));

    s.enabled = true;
    s.clip_max_kib = 64;
    kvm->set_settings(s);
    view = app::kvm::kvm_caps_settings_view(&h.app());
    EXPECT_EQ(caps::kvm_probe_input_control(x11_facts(view)),
              (cr::Cap{cr::CapSupported{{{"systemKeys", "true"}, {"via", "link,relay"}}}}));
    EXPECT_EQ(caps::kvm_probe_clip_text(x11_facts(view)), (cr::Cap{cr::CapSupported{{{"maxKiB", "64"}}}}));
}

}  // namespace
}  // namespace kvm_caps_adapter_test
