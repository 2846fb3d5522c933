#include "app/src/kvm/shutdown.hpp"

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::kvm {

void kvm_exit(lib::App& app, const std::function<Result<core::kvm::session::KvmApiClient>()>& client,
              std::chrono::milliseconds bound) {
    auto kvm = app.states().get<KvmShared>();
    if (!kvm || kvm->exiting.exchange(true)) return;
    kvm_controller_stop(app);
    if (const auto stop = kvm->input_hooks().capture_stop) stop();
    std::vector<std::string> ids = kvm->live().ids();
    if (ids.empty()) return;
    auto made = client ? client() : Result<core::kvm::session::KvmApiClient>(fail("not_ready"));
    if (!made) return;  // the ids stay for the next start
    // The task owns the state it clears: a request abandoned at the bound may still end later.
    (void)core::kvm::session::kvm_shutdown_bounded(
        std::move(*made), std::move(ids), [kvm](const std::string& id) { (void)kvm->live().clear(id); }, bound);
}

}  // namespace velorn::app::kvm
