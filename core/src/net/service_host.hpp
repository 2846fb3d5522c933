#pragma once
// Whether an address belongs to the service, so that requests and the credentials they carry never
// go elsewhere.

#include <string_view>

namespace velorn::core::net {

// True only for an absolute https URL without user name or password whose host, ignoring ASCII
// case, is `domain` or ends with "." and `domain`. The port is not looked at.
bool is_service_host(std::string_view url, std::string_view domain);
// The same against the configured service's domain (service_domain()).
bool is_service_host(std::string_view url);

}  // namespace velorn::core::net
