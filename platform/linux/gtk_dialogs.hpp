#pragma once
// File choosers (GtkFileChooserNative) and message boxes (GtkMessageDialog) on the GTK thread.

#include "platform/include/dialogs.hpp"

namespace velorn::platform {

// Holds no state of its own: every call is marshalled onto the GTK thread's main context, which the
// shell's main loop must be running. Each dialog is modal, owned by its open question and destroyed
// once answered.
class GtkDialogs final : public Dialogs {
public:
    void pick_folder(FolderRequest request, FolderDone done) override;
    void pick_files(FilesRequest request, FilesDone done) override;
    void save_file(SaveRequest request, SaveDone done) override;
    void message(MessageRequest request, MessageDone done) override;
};

}  // namespace velorn::platform
