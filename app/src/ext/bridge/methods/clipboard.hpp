#pragma once
// clipboard.readText and clipboard.writeText, through the system clipboard.

#include <nlohmann/json.hpp>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_clipboard_text_max = 1'048'576;

// The text, or null when there is none, only white space, or no clipboard.
void ext_clipboard_read(lib::App& app, BridgeDone done);
// {text}: at most 1 MiB of UTF-8; null on success, `error` with the clipboard's text on failure.
void ext_clipboard_write(lib::App& app, const nlohmann::ordered_json& args, BridgeDone done);

}  // namespace velorn::app::ext
