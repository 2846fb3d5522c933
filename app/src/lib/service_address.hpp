#pragma once
// Choosing the service's address at start-up: the one given for this run (tests), else
// VELORN_SERVICE_URL, else "serviceUrl" in the stored settings (settings.json in the data folder),
// else the product's own. Every feature then reads it through `core::net::service_address()`.

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/net/service_address.hpp"

namespace velorn::app::lib {

// The stored settings' "serviceUrl", when settings.json holds a string there.
std::optional<std::string> stored_service_url(const std::filesystem::path& data_dir);

// Chooses the address as above and installs it process-wide; returns it.
core::net::ServiceAddress configure_service_address(const std::filesystem::path& data_dir,
                                                    const std::optional<std::string>& given_url);

}  // namespace velorn::app::lib
