#pragma once
// downloads.save: a file of the extension written into the user's download folder without a dialog,
// under the first free name among "name", "name (1)", … "name (999)" (create-new, so two saves of
// one name never write one file). Blocking: run it on the blocking pool.

#include <nlohmann/json.hpp>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sysperm/sysperm_state.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_download_b64_max = 279'620'271;
inline constexpr std::size_t k_download_bytes_max = 209'715'200;

// {name, size}, after which "ext:download-saved" {extId, app, name, size, path} goes to the main window.
BridgeOutcome downloads_save(lib::App& app, SyspermState& state, const InstallEntry& entry,
                             const nlohmann::ordered_json& args);

}  // namespace velorn::app::ext
