#include "app/src/link/caps/failure_hook.hpp"

#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::app::link::caps {
namespace {

class CapsFailureHook final : public core::link::session::FailHook {
public:
    void note(std::uint8_t feature, const cr::Cap& failure, std::int64_t device_id, bool remote) override {
        if (feature >= cr::k_cap_key_names.size()) return;
        cr::FeatureFailure f;
        f.device_id = device_id != 0 ? std::optional<std::int64_t>(device_id) : std::nullopt;
        f.cap = failure;
        f.remote = remote;
        f.feature = static_cast<cr::CapKey>(feature);
        cr::caps_note_feature_failure(std::move(f));
    }
};

}  // namespace

std::shared_ptr<core::link::session::FailHook> caps_failure_hook() { return std::make_shared<CapsFailureHook>(); }

}  // namespace velorn::app::link::caps
