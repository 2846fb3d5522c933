#pragma once
// The commands of the secret store's features: the session token, the vaults and QR reading.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secrets {

void register_secrets_commands(lib::CommandTable& table);

}  // namespace velorn::app::secrets
