#pragma once
// Choosing the service's address at start-up: the one given for this run (tests), else
// VELORN_SERVICE_URL, else "serviceUrl" in the stored settings (settings.json in the data folder),
// else the product's own. Every feature then reads it through `core::net::service_address()`.

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/net/http.hpp"
#include "core/src/net/service_address.hpp"

namespace velorn::app::lib {

// The stored settings' "serviceUrl", when settings.json holds a string there.
std::optional<std::string> stored_service_url(const std::filesystem::path& data_dir);

// For an address taken from VELORN_SERVICE_URL (a local stand-in: scripts/run, end-to-end tests): the
// CA file it is signed by (VELORN_SERVICE_CA) and its address (VELORN_SERVICE_RESOLVE,
// "host:port:address", only for that URL's host and port and a loopback address); nothing when
// neither applies.
std::optional<core::net::HttpClientOptions> service_http_options_from_env(const core::net::ServiceAddress& address,
                                                                         const char* ca, const char* resolve);

// Chooses the address as above and installs it process-wide; with an address from VELORN_SERVICE_URL
// also the service client's options from the environment (above). Returns the address.
core::net::ServiceAddress configure_service_address(const std::filesystem::path& data_dir,
                                                    const std::optional<std::string>& given_url);

}  // namespace velorn::app::lib
