#include "core/src/link/consent/revoke.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/link/consent/kinds.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/consent/refusal_bursts.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::link::consent {

std::optional<std::uint8_t> consent_withdrawn_code(std::int64_t device_id, std::uint8_t kind,
                                                   const session::LinkHandle* link) {
    const auto rule = kind_rule(kind);
    if (!rule) return std::nullopt;  // nothing to grant
    auto store = grants::grants_store();
    auto grant = grants::grant_for_peer(store.get(), device_id);
    if (!grant || !grant->features.has(rule->feature)) return k_code_not_granted;
    const auto key = link ? link->authenticated_key() : std::nullopt;
    if (key && grants::grant_allows(store.get(), device_id, *key, rule->feature) == grants::GrantCheck::KeyChanged)
        return k_code_key_changed;
    return std::nullopt;
}

std::size_t consent_revoke_ungranted(std::int64_t device_id) {
    struct Revoked {
        ConsentEntry entry;
        std::uint8_t code;
    };
    std::vector<Revoked> revoked;
    for (auto& entry : consent_list()) {
        if (device_id != 0 && entry.peer.device_id != device_id) continue;
        const auto code = consent_withdrawn_code(entry.peer.device_id, entry.kind, entry.link.lock().get());
        if (!code) continue;
        revoked.push_back({std::move(entry), *code});
    }
    for (const auto& [entry, code] : revoked) {
        consent_close_withdrawn(entry.link, entry.channel, code);
        consent_remove(entry.id);
    }
    if (!revoked.empty()) consent_audit_withdrawal();
    return revoked.size();
}

std::size_t consent_end_device(std::int64_t device_id) {
    std::vector<ConsentEntry> ended;
    for (auto& entry : consent_list())
        if (entry.peer.device_id == device_id) ended.push_back(std::move(entry));
    for (const auto& entry : ended) {
        consent_close_withdrawn(entry.link, entry.channel, k_code_not_granted);
        consent_remove(entry.id);
    }
    if (!ended.empty()) consent_audit_withdrawal();
    return ended.size();
}

void consent_close_withdrawn(const std::weak_ptr<session::LinkHandle>& link, std::uint8_t channel,
                             std::uint8_t code) {
    if (auto live = link.lock()) live->close_channel(channel, code);
}

void consent_audit_withdrawal() {
    audit::AuditRecord r;
    r.at = static_cast<std::uint64_t>(SystemClock::instance().unix_millis());
    r.event = "stop";
    r.reason = "grant_revoked";
    audit::audit_link_event(std::move(r));
}

void consent_on_channel_request(const session::HubIn& message) {
    auto request = session::read_hub_channel_request(message.payload);
    if (!request) return;
    auto link = session::live_session_for_device(*session::session_registry(), request->from_device_id);
    if (!link) return;
    const auto peer = link->peer();
    auto grant = grants::grant_for_peer(grants::grants_store().get(), peer.device_id);
    if (grant && grant->features.has(request->kind)) return;
    // Reported once per burst, as refusals are: a peer asking again and again writes one line.
    RefusalReport refused;
    refused.peer = peer;
    refused.kind = static_cast<std::uint8_t>(request->kind);
    refused.reason = "server_grants_stale_" + std::string(grants::grant_feature_name(request->kind));
    refusal_burst_note(std::move(refused), [](const RefusalReport& report) {
        audit::AuditRecord r;
        r.at = static_cast<std::uint64_t>(SystemClock::instance().unix_millis());
        r.event = "channel_request";
        r.device_id = report.peer.device_id;
        r.name = cut_chars(report.peer.name, 80);
        r.result = "not_granted";
        r.reason = report.reason;
        r.count = report.count;
        audit::audit_link_event(std::move(r));
    });
}

void consent_install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        consent_set_listener(std::make_shared<const ConsentListener>([] {
            if (auto host = ctx::core_host()) host->env_indicator_start();
        }));
        grants::add_grants_change_listener(
            std::make_shared<const grants::GrantsChangeListener>(
                [](std::int64_t device_id) { consent_revoke_ungranted(device_id); }))
            .keep();
    });
}

}  // namespace velorn::core::link::consent
