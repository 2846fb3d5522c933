#include "core/src/kvm/session/input_accept.hpp"

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

std::expected<InputAccepted, std::string> kvm_accept_input(const ControlRequestEnv& env, const InputRequest& request,
                                                           const ctx::Key32& session_key,
                                                           const std::vector<nlohmann::json>& device_cache) {
    std::string name = request.name;
    std::string platform = request.platform;
    for (const auto& item : device_cache) {
        if (!item.is_object()) continue;
        auto id = item.find("deviceId");
        if (id == item.end() || !id->is_number_integer() || id->get<std::int64_t>() != request.device_id) continue;
        if (auto n = item.find("name"); n != item.end() && n->is_string()) name = n->get<std::string>();
        if (auto p = item.find("platform"); p != item.end() && p->is_string()) platform = p->get<std::string>();
        break;
    }
    const grants::GrantCheck grant =
        env.grant_check ? env.grant_check(request.device_id, session_key) : grants::GrantCheck::NotGranted;
    if (grant != grants::GrantCheck::Allowed) {
        const std::string reason(grants::grant_refusal_word(grant));
        kvm_refuse_incoming(env, request.device_id, name, reason);
        return std::unexpected(reason);
    }
    // The controller's admission only once the grant holds: an admitted peer makes the running session
    // with that device give way, which a peer without the grant must not cause.
    if (env.busy_check) {
        if (auto held = env.busy_check(request.device_id)) return std::unexpected(std::move(*held));
    }
    auto started = env.emergency_watch_start
                       ? env.emergency_watch_start()
                       : std::expected<std::shared_ptr<EmergencyWatch>, std::string>(std::unexpected("no_capture"));
    if (!started && started.error() == "busy") {
        // Another device's channel holds the key capture: this computer is busy, the keys are watched.
        kvm_refuse_incoming(env, request.device_id, name, "busy");
        return std::unexpected(std::string("busy"));
    }
    if (!started) {
        k_log.warn("kvm: acil akor izlemesi başlatılamadı, link isteği reddedildi: {}", started.error());
        kvm_target_audit(env, "reject", request.device_id, name, "no_emergency");
        kvm_target_error(env, "no_emergency", name);
        return std::unexpected(std::string("no_emergency"));
    }
    return InputAccepted{request.device_id, std::move(name), std::move(platform), session_key, std::move(*started)};
}

}  // namespace velorn::core::kvm::session
