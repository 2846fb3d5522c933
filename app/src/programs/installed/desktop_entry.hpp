#pragma once
// Values of a desktop entry as launchers read them: the string escapes of every value (`\\`, `\s`,
// `\n`, `\t`, `\r`) and the quoting of an Exec line's arguments (reserved characters inside double
// quotes, where `"`, backquote, `$` and `\` take a backslash, and `%` is written `%%`).

#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::programs::installed {

// A string value with its backslashes, line breaks, tabs and carriage returns escaped, and a leading
// space written `\s`.
std::string desktop_string_escape(std::string_view text);
// The value with its escapes undone; none when it holds an escape a string value may not have.
std::optional<std::string> desktop_string_unescape(std::string_view value);

// One Exec argument for `text`: quoted, escaped inside the quotes, `%` doubled. Give the line to
// desktop_string_escape before writing it.
std::string desktop_exec_quote(std::string_view text);
// The first argument of an Exec line whose string escapes are undone, its quoting and `%%` undone;
// none when the line is not quoted as the format asks (an escape other than the four inside quotes,
// a backslash outside them, an unclosed quote, a field code in the program).
std::optional<std::string> desktop_exec_program(std::string_view exec);

}  // namespace velorn::app::programs::installed
