#pragma once
// Whether an address belongs to the service (net::is_service_host), as the transfers name it.

#include "core/src/net/service_host.hpp"

namespace velorn::core::transfer {

using net::is_service_host;

}  // namespace velorn::core::transfer
