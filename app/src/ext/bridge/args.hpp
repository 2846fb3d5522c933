#pragma once
// Reading an extension call's arguments: text members, relative service paths, and the reserved
// members only the shell page may set.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

// The text member `name` of an object; otherwise `bad_request` "{name} gerekli".
BridgeResult<std::string> bridge_arg_str(const nlohmann::ordered_json& args, std::string_view name);

// The member `name` of an object; null when it is missing or `args` is no object.
nlohmann::ordered_json bridge_arg_or_null(const nlohmann::ordered_json& args, std::string_view name);

// The `username` text with surrounding Unicode space and leading "@" taken off, 1 to 64 bytes;
// otherwise `bad_request`.
BridgeResult<std::string> bridge_username_arg(const nlohmann::ordered_json& args);

// A path under the service's extension API with an optional query; `bad_request` "geçersiz yol" for
// a leading "/", an empty or dot segment (also percent-encoded), a backslash, "#" or a byte outside
// the path alphabet.
BridgeResult<std::string> ext_rel_path_ok(std::string_view path);

// The call's `contentType` when it is a text under 100 bytes of printable ASCII.
std::optional<std::string> bridge_body_content_type(const nlohmann::ordered_json& args);

// "%" and two hex digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view text);

// Removes every member whose name starts with "__" from an object; other values are left alone.
void drop_reserved_members(nlohmann::ordered_json& args);

}  // namespace velorn::app::ext
