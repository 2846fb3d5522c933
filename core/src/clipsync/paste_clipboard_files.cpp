#include "core/src/clipsync/paste_clipboard_files.hpp"

#include <filesystem>

#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/clipsync/paste_eager.hpp"

namespace velorn::core::clipsync {

std::expected<link::chan::files::ClipboardOffer, std::string> paste_clipboard_files(platform::Clipboard& board,
                                                                                     std::int64_t device_id,
                                                                                     bool error_if_empty) {
    std::vector<std::filesystem::path> paths;
    for (const auto& p : clipboard_file_list(board)) {
        std::error_code ec;
        // A path that went away since it was copied is dropped.
        if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) paths.emplace_back(p);
    }
    if (paths.empty()) {
        if (error_if_empty) return std::unexpected("files_clipboard_empty");
        return link::chan::files::ClipboardOffer{};
    }
    if (clipboard_is_private(board)) return link::chan::files::ClipboardOffer{};
    // Files this device pasted from that same device go nowhere: no A -> B -> A round of copies.
    if (paste_came_from(device_id, paths)) {
        if (error_if_empty) return std::unexpected("files_clipboard_empty");
        return link::chan::files::ClipboardOffer{};
    }
    return link::chan::files::files_offer_clipboard(paths, device_id, error_if_empty);
}

}  // namespace velorn::core::clipsync
