#pragma once
// The KVM settings as the link capability probes of input and clipboard read them: a copy taken
// from the application's KVM state at each probe, none while the KVM is not started.

#include <optional>

#include "app/src/link/caps/input_probes.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

std::optional<link::caps::KvmSettingsView> kvm_caps_settings_view(lib::App* app);

}  // namespace velorn::app::kvm
