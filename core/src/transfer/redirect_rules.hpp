#pragma once
// Which redirects the transfer clients and the program services client follow: only to the service,
// and never more than four in one chain.

#include <cstddef>
#include <string>
#include <string_view>

namespace velorn::core::transfer {

enum class RedirectStep { Follow, Stop, Fail };

// Uploads and downloads: `redirects` counts this one (1 at the first). Above 4: stop; otherwise
// follow only an https address of the service (is_service_host). A stopped redirect's answer is the
// request's answer.
RedirectStep transfer_redirect_policy(std::size_t redirects, std::string_view next_url, std::string_view domain);

// The program services client: with five or more addresses already requested, fail ("çok fazla
// yönlendirme"); else follow an https address of the service; else stop.
RedirectStep program_client_redirect_rule(std::size_t requested, std::string_view next_url, std::string_view domain);

inline constexpr std::string_view k_too_many_redirects = "çok fazla yönlendirme";

// `location` resolved against `base`; empty when it does not parse.
std::string resolve_location(std::string_view base, std::string_view location);

}  // namespace velorn::core::transfer
