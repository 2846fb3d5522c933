#pragma once
// The folder picker of the platform dialog interface served by the shell's dialogs (parented to the main
// window). Only folders are asked through it; the other questions answer "unsupported".

#include "platform/include/dialogs.hpp"
#include "shell/include/dialogs.hpp"

namespace velorn::app::sync {

class ShellFolderDialogs final : public platform::Dialogs {
  public:
    explicit ShellFolderDialogs(shell::Dialogs& shell) : m_shell(shell) {}

    void pick_folder(platform::FolderRequest request, FolderDone done) override;
    void pick_files(platform::FilesRequest, FilesDone done) override { done(fail("unsupported")); }
    void save_file(platform::SaveRequest, SaveDone done) override { done(fail("unsupported")); }
    void message(platform::MessageRequest, MessageDone done) override { done(fail("unsupported")); }

  private:
    shell::Dialogs& m_shell;  // owned by the shell, which outlives the application's states
};

}  // namespace velorn::app::sync
