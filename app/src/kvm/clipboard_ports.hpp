#pragma once
// The controller's clipboard ports in the application: this computer's text sent to a session's peer
// at a switch, and a text received from it put on the clipboard. Both run on the blocking pool.

#include <string>

#include "core/src/kvm_ctl/ports.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

// Reads the clipboard (a private mark or no text sends nothing), then offers the text and its chunks
// on the job's plane, paced; "__clip_sent" goes to the controller before the first piece.
void kvm_clipboard_send(lib::App& app, core::kvm_ctl::ClipSendJob job);

// Marks the text as this computer's own (clipboard sync does not pass it on), writes it to the
// clipboard and tells the main window "kvm:clipboard" {"direction": "in", "ok"}.
void kvm_clipboard_apply(lib::App& app, std::string text);

// Whether the Secure Area holds an unlocked key now (false when it is not set up in this process).
bool kvm_secure_unlocked(lib::App& app);

}  // namespace velorn::app::kvm
