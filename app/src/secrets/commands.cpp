#include "app/src/secrets/commands.hpp"

#include "app/src/auth_token/commands.hpp"
#include "app/src/qr/commands.hpp"
#include "app/src/vault/commands.hpp"

namespace velorn::app::secrets {

void register_secrets_commands(lib::CommandTable& table) {
    auth_token::register_auth_token_commands(table);
    vault::register_vault_commands(table);
    qr::register_qr_commands(table);
}

}  // namespace velorn::app::secrets
