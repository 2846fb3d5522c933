#include "core/src/link/consent/check.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/clock.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/link/consent/kinds.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/consent/refusal_bursts.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/settings/link_settings.hpp"

namespace velorn::core::link::consent {
namespace {

audit::AuditRecord consent_record(const session::PeerRecord& peer, std::uint8_t kind,
                                  audit::ConsentScope scope, std::uint8_t path) {
    audit::AuditRecord r;
    r.at = static_cast<std::uint64_t>(SystemClock::instance().unix_millis());
    r.event = "consent";
    r.device_id = peer.device_id;
    r.name = cut_chars(peer.name, 80);
    r.scope = scope;
    r.purpose = kind;
    r.path = path;
    return r;
}

// One granted open as it happens, or those of a burst counted since (`count`).
void report_granted(const RefusalReport& r) {
    auto record = consent_record(r.peer, r.kind, r.scope, r.path);
    record.via = "granted";
    record.result = "allow";
    record.count = r.count;
    audit::audit_link_event(std::move(record));
    consent_emit_event(r.peer, r.kind, r.scope, "allowed", true, r.count);
}

void consent_granted(const session::PeerRecord& peer, std::uint8_t kind, audit::ConsentScope scope,
                     std::uint8_t path) {
    // A peer opening what it was granted again and again costs a few lines per window, then one more
    // with their count: it cannot push the older half of the audit log out.
    refusal_burst_note(RefusalReport{peer, kind, scope, "allow", 0, path}, report_granted, k_allow_at_once);
    session::session_notify_consent(peer.device_id, kind, session::ConsentDecision::Granted);
    if (scope == audit::ConsentScope::Screen && settings::link_settings())
        if (auto host = ctx::core_host()) host->env_secure_lock();
}

// One refusal as it happens, or the refusals of a burst counted since (`count`).
void report_refusal(const RefusalReport& r) {
    auto record = consent_record(r.peer, r.kind, r.scope, r.path);
    record.result = r.reason;
    record.count = r.count;
    audit::audit_link_event(std::move(record));
    consent_emit_event(r.peer, r.kind, r.scope, r.reason, false, r.count);
    session::session_notify_consent(r.peer.device_id, r.kind, session::ConsentDecision::Refused);
}

void consent_refused(const session::PeerRecord& peer, std::uint8_t kind, audit::ConsentScope scope,
                     std::string_view reason, std::uint8_t path) {
    refusal_burst_note(RefusalReport{peer, kind, scope, std::string(reason), 0, path}, report_refusal);
}

}  // namespace

std::optional<std::uint8_t> consent_check(const session::PeerRecord& peer, const session::PeerKey& key,
                                          std::uint8_t kind, std::optional<std::uint8_t> session_path) {
    const auto rule = kind_rule(kind);
    const std::uint8_t path = session_path ? *session_path : session_path_for_device(peer.device_id);
    const bool bulk = kind == static_cast<std::uint8_t>(session::ChanKind::Bulk);
    if (consent_is_paused()) {
        if (rule) consent_refused(peer, kind, rule->scope, "emergency", path);
        return k_code_paused;
    }
    if (bulk) return std::nullopt;
    if (!rule) return k_code_not_granted;  // no channel kind: nothing to grant, nothing to report

    auto store = grants::grants_store();
    switch (grants::grant_allows(store.get(), peer.device_id, key, rule->feature)) {
        case grants::GrantCheck::Allowed:
            consent_granted(peer, kind, rule->scope, path);
            return std::nullopt;
        case grants::GrantCheck::KeyChanged:
            consent_refused(peer, kind, rule->scope, "key_changed", path);
            return k_code_key_changed;
        case grants::GrantCheck::NotGranted:
            break;
    }
    consent_refused(peer, kind, rule->scope, "not_granted", path);
    return k_code_not_granted;
}

void consent_emit_event(const session::PeerRecord& peer, std::uint8_t kind, audit::ConsentScope scope,
                        std::string_view state, bool granted, std::uint64_t count) {
    nlohmann::ordered_json payload = {
        {"deviceId", peer.device_id},
        {"name", peer.name},
        {"purpose", audit::chan_kind_name(kind)},
        {"scope", audit::scope_name(scope)},
        {"state", state},
        {"via", granted ? nlohmann::ordered_json("granted") : nlohmann::ordered_json(nullptr)},
    };
    if (count != 0) payload["count"] = count;
    ctx::core_emit("link:consent", payload);
}

std::uint8_t session_path_for_device(std::int64_t device_id) {
    auto link = session::live_session_for_device(*session::session_registry(), device_id);
    return link ? static_cast<std::uint8_t>(link->path()) : 255;
}

std::string close_reason_text(const session::CloseCause& cause) {
    using K = session::CloseCause::Kind;
    switch (cause.kind) {
        case K::Failed:
            return "failed";
        case K::Local:
            return "local";
        case K::Peer:
            return "peer_" + std::to_string(cause.code);
        case K::Emergency:
            return "emergency";
        case K::SessionEnded:
            return "ended_" + cause.text;
        case K::Transport:
            return "transport";
    }
    return "other";
}

}  // namespace velorn::core::link::consent
