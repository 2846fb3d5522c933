#include "core/src/link/session/failure_report.hpp"

#include <array>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/src/link/session/link_session.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::link::session {
namespace {

using caps_registry::Cap;

constexpr std::array<std::string_view, 5> k_session_codes = {"key_mismatch", "peer_offline", "peer_too_old",
                                                             "bulk_timeout", "bulk_failed"};

struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<FailHook> hook;
};
HookSlot& hook_slot() {
    static HookSlot s;
    return s;
}

const caps_registry::Reason* reason_of(const Cap& cap) {
    if (auto* n = std::get_if<caps_registry::CapNeedsPermission>(&cap)) return &n->reason;
    if (auto* u = std::get_if<caps_registry::CapUnsupported>(&cap)) return &u->reason;
    return nullptr;
}

std::optional<caps_registry::StringMap> read_map(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    caps_registry::StringMap out;
    for (const auto& [k, v] : j.items()) {
        if (!v.is_string()) return std::nullopt;
        out.emplace(k, v.get<std::string>());
    }
    return out;
}

std::optional<caps_registry::Reason> read_reason(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("code") || !j["code"].is_string()) return std::nullopt;
    caps_registry::Reason r;
    r.code = j["code"].get<std::string>();
    if (j.contains("params") && !j["params"].is_null()) {
        auto params = read_map(j["params"]);
        if (!params) return std::nullopt;
        r.params = std::move(*params);
    }
    return r;
}

std::optional<caps_registry::Fix> read_fix(const nlohmann::json& j) {
    using K = caps_registry::Fix::Kind;
    static const std::array<std::pair<std::string_view, K>, 8> kinds = {{
        {"request_permission", K::RequestPermission}, {"open_settings", K::OpenSettings},
        {"restart_portal", K::RestartPortal}, {"install_package", K::InstallPackage},
        {"update_os", K::UpdateOs}, {"update_app", K::UpdateApp},
        {"install_component", K::InstallComponent}, {"docs", K::Docs},
    }};
    if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return std::nullopt;
    const auto name = j["kind"].get<std::string>();
    for (const auto& [n, k] : kinds) {
        if (n != name) continue;
        caps_registry::Fix fix{k, {}};
        for (const auto& [key, v] : j.items())
            if (key != "kind" && v.is_string()) fix.value = v.get<std::string>();
        return fix;
    }
    return std::nullopt;
}

}  // namespace

void link_set_fail_hook(std::shared_ptr<FailHook> hook) {
    std::shared_ptr<FailHook> old;
    {
        std::lock_guard lock(hook_slot().mutex);
        old = std::exchange(hook_slot().hook, std::move(hook));
    }
}

void emit_link_fail(const ctx::Emitter* sink, std::uint8_t feature, std::int64_t device_id, bool remote,
                    const Cap& cap) {
    if (feature >= caps_registry::k_cap_key_names.size()) return;
    nlohmann::ordered_json payload = {
        {"feature", caps_registry::k_cap_key_names[feature]},
        {"deviceId", device_id},
        {"side", remote ? "remote" : "local"},
        {"cap", caps_registry::cap_to_json_value(cap)},
    };
    if (sink && *sink)
        (*sink)("link:fail", payload);
    else if (!sink)
        ctx::core_emit("link:fail", payload);
}

void link_report_failure(const ctx::Emitter* sink, std::uint8_t feature, const Cap& failure, std::int64_t device_id,
                         bool remote) {
    bool session_level = false;
    if (const auto* reason = reason_of(failure)) {
        for (auto code : k_session_codes)
            if (reason->code == code) session_level = true;
    }
    std::shared_ptr<FailHook> hook;
    {
        std::lock_guard lock(hook_slot().mutex);
        hook = hook_slot().hook;
    }
    if (session_level || !hook || remote) {
        emit_link_fail(sink, feature, device_id, remote, failure);
        return;
    }
    hook->note(feature, failure, device_id, false);
}

std::optional<Cap> read_cap_json(std::string_view text) {
    auto j = parse_json_or_discarded(text);
    if (j.is_discarded() || !j.is_object() || !j.contains("state") || !j["state"].is_string()) return std::nullopt;
    const auto state = j["state"].get<std::string>();
    if (state == "supported") {
        caps_registry::CapSupported c;
        if (j.contains("detail") && !j["detail"].is_null()) {
            auto d = read_map(j["detail"]);
            if (!d) return std::nullopt;
            c.detail = std::move(*d);
        }
        return Cap{c};
    }
    if (state == "needs_permission") {
        auto r = j.contains("reason") ? read_reason(j["reason"]) : std::nullopt;
        auto f = j.contains("fix") ? read_fix(j["fix"]) : std::nullopt;
        if (!r || !f) return std::nullopt;
        return Cap{caps_registry::CapNeedsPermission{std::move(*r), std::move(*f)}};
    }
    if (state == "unsupported") {
        auto r = j.contains("reason") ? read_reason(j["reason"]) : std::nullopt;
        if (!r) return std::nullopt;
        std::optional<caps_registry::Fix> fix;
        if (j.contains("fix") && !j["fix"].is_null()) {
            fix = read_fix(j["fix"]);
            if (!fix) return std::nullopt;
        }
        return Cap{caps_registry::CapUnsupported{std::move(*r), std::move(fix)}};
    }
    if (state == "disabled") {
        if (!j.contains("by") || !j["by"].is_string()) return std::nullopt;
        const auto by = j["by"].get<std::string>();
        if (by == "user") return Cap{caps_registry::CapDisabled{caps_registry::CapDisabled::By::User}};
        if (by == "policy") return Cap{caps_registry::CapDisabled{caps_registry::CapDisabled::By::Policy}};
        return std::nullopt;
    }
    if (state == "checking") return Cap{caps_registry::CapChecking{}};
    return std::nullopt;
}

std::string cap_reason_code(const Cap& cap) {
    const auto* r = reason_of(cap);
    return r ? r->code : std::string();
}

Cap cap_unsupported(std::string code, caps_registry::StringMap params, std::optional<caps_registry::Fix> fix) {
    return caps_registry::CapUnsupported{caps_registry::Reason{std::move(code), std::move(params)}, std::move(fix)};
}

std::optional<Cap> link_feature_admit(grants::GrantFeature feature, const grants::FeatureSet& granted,
                                      const grants::Usage& usage, bool peer_too_old) {
    using grants::GrantFeature;
    if (peer_too_old)
        return cap_unsupported("peer_too_old", {{"min", "0.3.9"}}, caps_registry::Fix{caps_registry::Fix::Kind::UpdateApp, "0.3.9"});
    if (!granted.has(feature)) return cap_unsupported("not_granted");
    bool on = true;
    switch (feature) {
        case GrantFeature::Input: on = usage.control; break;
        case GrantFeature::Clipboard: on = usage.clipboard; break;
        case GrantFeature::Audio: on = usage.audio_rx; break;
        case GrantFeature::Mic: on = usage.mic_tx; break;
        case GrantFeature::Drive: on = usage.drive; break;
        case GrantFeature::Files: on = usage.files; break;
        default: break;
    }
    if (!on) return cap_unsupported("usage_off");
    return std::nullopt;
}

std::optional<api::UsageReport> link_session_usage_delta(LinkSession& s) {
    if (!s.path_known.load()) return std::nullopt;
    api::UsageReport r;
    switch (s.path_byte->load()) {
        case 1: r.path = "srflx"; break;
        case 2: r.path = "relay"; break;
        case 3: r.path = "ws"; break;
        default: r.path = "host"; break;
    }
    const auto sent = s.bytes_sent.load();
    const auto received = s.bytes_received.load();
    const auto now = s.clock.now();
    s.usage_marks.with([&](LinkSession::UsageMarks& m) {
        r.bytes_up = sent - m.sent;
        r.bytes_down = received - m.received;
        r.secs = now > m.at ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - m.at).count()) : 0;
        m = LinkSession::UsageMarks{now, sent, received};
    });
    return r;
}

}  // namespace velorn::core::link::session
