#include "app/src/sync/shell_folder_dialogs.hpp"

namespace velorn::app::sync {

void ShellFolderDialogs::pick_folder(platform::FolderRequest request, FolderDone done) {
    shell::FileDialogSpec spec;
    spec.title = std::move(request.title);
    if (request.start_folder) spec.default_path = request.start_folder->string();
    m_shell.pick_folder(std::move(spec), [done = std::move(done)](std::optional<std::string> picked) {
        if (!picked) {
            done(std::optional<std::filesystem::path>());
            return;
        }
        done(std::optional<std::filesystem::path>(*picked));
    });
}

}  // namespace velorn::app::sync
