#pragma once
// Whether an address belongs to the service, so that requests and the credentials they carry never
// go elsewhere.

#include <string>
#include <string_view>

namespace velorn::core::transfer {

// True only for an absolute https URL without user name or password whose host, ignoring ASCII
// case, is `domain` or ends with "." and `domain`. The port is not looked at.
bool is_service_host(std::string_view url, std::string_view domain);

// The host of an absolute URL, lower-cased; empty when it does not parse.
std::string url_host(std::string_view url);

}  // namespace velorn::core::transfer
