#pragma once
// Reaching the service's KVM relay: which relay addresses are taken (the API's own host and port,
// behind TLS, with no user info), the fresh ticket of a reconnect, and the check of the ticket header.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "core/src/kvm/session/api.hpp"

namespace velorn::core::kvm::relay {

// True when `relay_url` is "wss" on the host and port of the "https" `api_base` (hosts compared
// without regard to ASCII case, default ports filled in) and names no user or password.
bool kvm_relay_url_allowed(std::string_view api_base, std::string_view relay_url);

// POST /api/kvm/sessions/{id}/ticket: the reply's string "ticket" (also an empty one). Errors:
// "bad_session" (an id the service could not take), "no_ticket", or the request's code unchanged.
boost::asio::awaitable<Result<std::string>> kvm_relay_ticket(const kvm::session::KvmApiClient& client, std::string session_id);

// The ticket as the relay's Authorization value ("Kvm " and the ticket), or "ticket" when it holds a
// control byte.
Result<std::string> kvm_relay_authorization(std::string_view ticket);

}  // namespace velorn::core::kvm::relay
