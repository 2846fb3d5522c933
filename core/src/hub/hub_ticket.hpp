#pragma once
// The credential the front end shows the service's hub: a short-lived ticket from the service, or,
// only while the service has no ticket endpoint (it answers 404) and no ticket was ever issued in this
// process, the device key itself. Blocks until the answer is in (at most 6 s).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::core::hub {

inline constexpr std::chrono::seconds k_hub_ticket_timeout{6};

enum class HubTicketKind { Ok, Missing, Unreachable, Denied };

struct HubTicketOutcome {
    HubTicketKind kind = HubTicketKind::Unreachable;
    std::string text;         // Ok: the ticket; Denied: the message
    bool no_endpoint = false;  // Missing because the service answered 404
};

// 2xx with a non-empty "ticket": Ok; other 2xx, 404, 405, 501: Missing; 5xx and no answer:
// Unreachable; anything else: Denied with the body's "error" or "HTTP {status}".
HubTicketOutcome classify_hub_answer(const Result<net::HttpResponse>& answer);

// The outcome as the log shows it: its name, a Denied message quoted after it; never the ticket.
std::string hub_outcome_text(const HubTicketOutcome& outcome);

struct HubCredential {
    std::int64_t device_id = 0;
    std::string credential;
    std::string kind;  // "ticket" or "legacy"
};

inline constexpr std::string_view k_err_hub_unavailable = "hub_ticket_unavailable";

Result<HubCredential> hub_credential_fetch(const sync::SyncClient& client, std::int64_t device_id,
                                           const std::string& legacy_credential);

// Whether a ticket was issued in this process (then the device key is never handed out again).
bool hub_ticket_seen();

}  // namespace velorn::core::hub
