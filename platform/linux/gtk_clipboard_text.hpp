#pragma once
// The clipboard's text through GTK 3, touched only on the GTK thread.

#include "platform/include/clipboard.hpp"

namespace velorn::platform {

// Holds no state of its own: every call is marshalled onto the GTK thread's main context, which the
// shell's main loop must be running.
class GtkClipboardText final : public Clipboard {
public:
    void read_text(TextDone done) override;
    void write_text(std::string text, WriteDone done) override;
};

}  // namespace velorn::platform
