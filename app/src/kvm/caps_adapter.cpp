#include "app/src/kvm/caps_adapter.hpp"

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::kvm {

std::optional<link::caps::KvmSettingsView> kvm_caps_settings_view(lib::App* app) {
    auto kvm = app ? app->states().get<KvmShared>() : nullptr;
    if (!kvm) return std::nullopt;
    const core::kvm::session::Settings s = kvm->settings();
    return link::caps::KvmSettingsView{s.enabled, s.controllable, s.clipboard, s.clip_max_kib};
}

}  // namespace velorn::app::kvm
