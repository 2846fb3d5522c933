#pragma once
// Whether an assistant job's SQL text or Redis command is provably read-only, decided without any
// server. A pass sends the job down the read path; a code sends it to the explicit confirmation of
// that job, where the code travels as its `reason`. Pure functions, callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::agent::policy {

inline constexpr std::string_view k_unparsed = "unparsed";
inline constexpr std::string_view k_multiple_statements = "multiple_statements";
inline constexpr std::string_view k_not_read_only = "not_read_only";
inline constexpr std::string_view k_unknown_function = "unknown_function";
inline constexpr std::string_view k_empty = "empty";

// No code: the text is one statement that may run as a read. Whatever the tokenizer cannot read the
// same way as both PostgreSQL and MySQL/MariaDB would gives "unparsed".
std::optional<std::string_view> agent_sql_policy(std::string_view sql);

// A command line split into words: blanks (Unicode white space) separate, single or double quotes
// group, a backslash inside quotes takes the next character literally.
std::vector<std::string> redis_split_args(std::string_view text);

// No code: the command (and its subcommand, for the container commands) only reads.
std::optional<std::string_view> agent_redis_policy(const std::vector<std::string>& words);

}  // namespace velorn::app::agent::policy
