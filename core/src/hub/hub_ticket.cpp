#include "core/src/hub/hub_ticket.hpp"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/src/base/log.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/sync/placement.hpp"

namespace velorn::core::hub {

inline constexpr log::Target k_log{"velorn_core::hub"};

namespace {

std::atomic<bool> g_ticket_seen{false};

}  // namespace

bool hub_ticket_seen() { return g_ticket_seen.load(); }

HubTicketOutcome classify_hub_answer(const Result<net::HttpResponse>& answer) {
    if (!answer) return {HubTicketKind::Unreachable, {}, false};
    const long status = answer->status;
    // The answer carries the ticket: read into JSON whose texts are wiped when released.
    auto parsed = parse_wiped_json(answer->body);
    const WipedJson body = parsed ? std::move(*parsed) : WipedJson();
    const auto text_of = [&](const char* name) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(name);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        const auto& v = it->get_ref<const WipedString&>();
        return std::string(v.data(), v.size());
    };
    if (status >= 200 && status <= 299) {
        if (auto ticket = text_of("ticket"); ticket && !ticket->empty())
            return {HubTicketKind::Ok, std::move(*ticket), false};
        return {HubTicketKind::Missing, {}, false};
    }
    if (status == 404 || status == 405 || status == 501) return {HubTicketKind::Missing, {}, status == 404};
    if (status >= 500 && status <= 599) return {HubTicketKind::Unreachable, {}, false};
    if (auto error = text_of("error")) return {HubTicketKind::Denied, std::move(*error), false};
    return {HubTicketKind::Denied, fmt::format("HTTP {}", status), false};
}

std::string hub_outcome_text(const HubTicketOutcome& outcome) {
    switch (outcome.kind) {
        case HubTicketKind::Ok: return "Ok";
        case HubTicketKind::Missing: return "Missing";
        case HubTicketKind::Unreachable: return "Unreachable";
        // The service's text, escaped: it cannot close the quote or put control characters in the log.
        case HubTicketKind::Denied: return fmt::format("Denied({})", sync::debug_quoted(outcome.text));
    }
    return "?";
}

Result<HubCredential> hub_credential_fetch(const sync::SyncClient& client, std::int64_t device_id,
                                           const std::string& legacy_credential) {
    auto request = client.request("POST", "/api/device-agent/hub-ticket");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = "{}";
    request.timeout = k_hub_ticket_timeout;
    request.connect_timeout = k_hub_ticket_timeout;
    auto answer = client.send(std::move(request));
    auto outcome = classify_hub_answer(answer);
    if (answer) secret_store::wipe_string(answer->body);
    if (outcome.kind != HubTicketKind::Ok) k_log.warn("ajan: hub bileti alınamadı ({})", hub_outcome_text(outcome));
    switch (outcome.kind) {
        case HubTicketKind::Ok:
            g_ticket_seen = true;
            return HubCredential{device_id, std::move(outcome.text), "ticket"};
        case HubTicketKind::Denied:
            return fail(Error::message(outcome.text));
        case HubTicketKind::Missing:
        case HubTicketKind::Unreachable:
            // The device key goes out only when the service has no ticket endpoint: never after a
            // failure, a time-out or a 5xx, which an attacker on the path can cause.
            if (outcome.no_endpoint && !g_ticket_seen && !legacy_credential.empty()) {
                k_log.info("ajan: hub bilet ucu yok/ulaşılamıyor; geçiş dönemi eski kayıt yolu");
                return HubCredential{device_id, legacy_credential, "legacy"};
            }
            return fail(Error::message(std::string(k_err_hub_unavailable)));
    }
    return fail(Error::message(std::string(k_err_hub_unavailable)));
}

}  // namespace velorn::core::hub
