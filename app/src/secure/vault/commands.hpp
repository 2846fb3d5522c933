#pragma once
// The vault commands: vault_create, vault_unlock, vault_lock, vault_seal, vault_decrypt,
// vault_is_unlocked, vault_rewrap.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::secure::vault {

void register_vault_commands(lib::CommandTable& table);

}  // namespace velorn::app::secure::vault
