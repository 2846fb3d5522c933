#pragma once
// The desktop shell's dialogs behind the platform dialog interface the transfer commands ask. The
// shell's dialogs take no filters and know no question kind: filters are dropped, a question shows
// as a warning with two buttons.

#include "platform/include/dialogs.hpp"
#include "shell/include/dialogs.hpp"

namespace velorn::app::transfer::common {

class ShellDialogs final : public platform::Dialogs {
  public:
    // `dialogs` is the shell's, which outlives the application.
    explicit ShellDialogs(shell::Dialogs& dialogs) : m_dialogs(dialogs) {}

    void pick_folder(platform::FolderRequest request, FolderDone done) override;
    void pick_files(platform::FilesRequest request, FilesDone done) override;
    void save_file(platform::SaveRequest request, SaveDone done) override;
    void message(platform::MessageRequest request, MessageDone done) override;

  private:
    shell::Dialogs& m_dialogs;
};

}  // namespace velorn::app::transfer::common
