#pragma once
// The fixed word tables of the read-only policy, upper case, compared byte for byte.

#include <string_view>

namespace velorn::app::agent::policy {

bool is_allowed_first_word(std::string_view word);
bool is_forbidden_word(std::string_view word);
bool is_paren_keyword(std::string_view word);
bool is_known_function(std::string_view word);
bool is_read_only_redis_command(std::string_view word);
// For OBJECT, MEMORY, XINFO and CLUSTER: whether `sub` only reads. False for any other command.
bool is_read_only_redis_subcommand(std::string_view command, std::string_view sub);
bool is_redis_container_command(std::string_view command);

}  // namespace velorn::app::agent::policy
