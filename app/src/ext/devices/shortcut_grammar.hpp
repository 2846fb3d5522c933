#pragma once
// The accelerator grammar of global shortcuts: "ctrl+shift+k" and its spellings become one normal
// form ("Ctrl+Shift+K": modifiers in the order Ctrl, Alt, Shift, Super, then the key), and
// combinations that belong to the system or to the application itself are refused.

#include <string>
#include <string_view>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

// The normal form; "bad_request" for text that does not read, "shortcut_reserved" with the reason.
BridgeResult<std::string> shortcut_normalize(std::string_view text);

}  // namespace velorn::app::ext
