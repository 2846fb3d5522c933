#pragma once
// ui.saveFile and ui.openFile through the shell's file dialogs, and ui.writeFile through the file
// tokens those dialogs issue. The window's dialog mark, which the folder picker takes too.

#include <filesystem>
#include <memory>
#include <string>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_file_tokens_per_extension = 500;
inline constexpr std::size_t k_base64_500_mib = 699'050'668;

std::string ext_issue_file_token(ExtState& state, const std::string& ext_id, const std::filesystem::path& path);
// Control characters and `"*/:<>?\|` dropped, blanks trimmed, leading dots removed, at most 200
// characters; "dosya" when nothing is left.
std::string ext_clean_save_name(std::string_view name);

// The open dialog's filter from the call's `accept` hints (".png", "image/*", MIME types): sorted,
// without duplicates; empty for every file.
std::vector<std::string> ext_accept_extensions(const nlohmann::ordered_json& args);

// One file dialog (save, open or folder) at a time in a window: a page cannot stack them up. "busy", in
// words naming the dialog that is open, while the window shows one. The mark goes with the dialog's
// answer, or with the dialog's work when it is dropped unshown.
BridgeResult<std::shared_ptr<void>> take_dialog_mark(const std::shared_ptr<ExtState>& state, const std::string& window,
                                                     ExtState::FileDialog kind);

void ext_dialogs_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
