#include "core/src/kvm/ctl/failure_codes.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace velorn::core::kvm::ctl {

std::optional<std::string> kvm_relay_error_text(const std::string& reason) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> k_exact{{
        {"revoked", "revoked"},
        {"daily_cap", "relay_daily_cap"},
        {"relay_daily_cap", "relay_daily_cap"},
        {"bad_frame", "handshake_failed"},
        {"decrypt_failed", "handshake_failed"},
        {"handshake_failed", "handshake_failed"},
        {"key_changed", "key_changed"},
        {"rate_limited", "relay_rate_limited"},
        {"relay_rate_limited", "relay_rate_limited"},
        {"slow_consumer", "relay_slow_consumer"},
        {"relay_slow_consumer", "relay_slow_consumer"},
        {"proto_version", "proto_version"},
        {"frame_too_large", "relay_frame_too_large"},
        {"text_not_allowed", "relay_text_not_allowed"},
        {"server_unavailable", "server_unavailable"},
        {"relay_unauthorized", "relay_unauthorized"},
        {"peer_silent", "relay_failed"},
        {"no_ticket", "relay_failed"},
    }};
    for (const auto& [from, to] : k_exact) {
        if (reason == from) return std::string(to);
    }
    if (reason == "closed" || reason.starts_with("relay") || reason.starts_with("ws")) return "relay_failed";
    return std::nullopt;
}

std::optional<ShownFailure> kvm_failure_code(const std::string& code,
                                             const std::optional<std::string>& detail) {
    if (detail) return ShownFailure{*detail, false};
    static constexpr std::array<std::string_view, 6> k_repair{
        "bad_frame", "key_changed", "key_mismatch", "decrypt_failed", "key_fp_mismatch", "handshake_failed"};
    static constexpr std::array<std::string_view, 11> k_plain{
        "busy",         "error",         "denied",        "kvm_off",       "timeout",         "not_granted",
        "no_emergency", "proto_version", "update_needed", "inject_failed", "not_controllable"};
    for (const auto c : k_repair) {
        if (code == c) return ShownFailure{code, true};
    }
    for (const auto c : k_plain) {
        if (code == c) return ShownFailure{code, false};
    }
    if (auto shown = kvm_relay_error_text(code)) return ShownFailure{*shown, false};
    return std::nullopt;
}

}  // namespace velorn::core::kvm::ctl
