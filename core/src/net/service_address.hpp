#pragma once
// Where the online service is: its base URL and the domain whose hosts count as the service's own (the
// only hosts that receive credentials, redirects and resumable uploads). One process-wide setting,
// chosen at start-up from the configured address; every feature that checks "the service's own host"
// reads it here.

#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::net {

inline constexpr std::string_view k_product_service_url = "https://api.velorn.app";

struct ServiceAddress {
    std::string base_url;  // "https://api.velorn.app[:port]", no trailing "/"
    std::string domain;    // "velorn.app": it and its subdomains are the service's own hosts

    bool operator==(const ServiceAddress&) const = default;
};

// The address of a configured base URL: an https URL with a host and no user, query or fragment
// (trailing slashes dropped); the domain is the host without a leading "api." label. Fails with
// "invalid_url" otherwise.
Result<ServiceAddress> service_address_from_url(std::string_view url);

// The first usable of: `env_url` (VELORN_SERVICE_URL), `stored_url` (the stored settings), the
// product's own address. Unusable values are passed over with a warning.
ServiceAddress choose_service_address(std::optional<std::string_view> env_url,
                                      std::optional<std::string_view> stored_url);

// Set at start-up (and by tests); callable from any thread. Until set: the product's address.
void set_service_address(ServiceAddress address);
ServiceAddress service_address();
std::string service_domain();

}  // namespace velorn::core::net
