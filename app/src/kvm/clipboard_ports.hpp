#pragma once
// The controller's clipboard ports in the application: this computer's text sent to a session's peer
// at a switch, and a text received from it put on the clipboard. Both run on the blocking pool.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/ctx/serial_jobs.hpp"
#include "core/src/kvm_ctl/ports.hpp"

namespace velorn::app::lib {
class App;
}
namespace velorn::app::clipsync {
struct ClipSyncFeature;
}

namespace velorn::app::kvm {

// Reads the clipboard (a private mark or no text sends nothing), then offers the text and its chunks
// on the job's plane, paced; "__clip_sent" goes to the controller before the first piece.
void kvm_clipboard_send(lib::App& app, core::kvm_ctl::ClipSendJob job);

// Texts received from peers, put on the clipboard one at a time in the order they arrived, so an
// older text never lands over a newer one.
class KvmClipApply {
public:
    using Emit = std::function<void(const nlohmann::json& payload)>;
    // `emit` tells the main window a "kvm:clipboard" payload.
    explicit KvmClipApply(Emit emit) : m_emit(std::move(emit)) {}

    // Any thread, never waits. On `pool`, after every text given before: marks the text as this
    // computer's own (clipboard sync does not pass it on), writes it to the clipboard of `clip` (none:
    // the write fails) and emits {"direction": "in", "ok"}.
    void apply(core::ctx::BlockingPool& pool, std::shared_ptr<clipsync::ClipSyncFeature> clip, std::string text);

private:
    Emit m_emit;
    core::ctx::SerialJobs m_line;
};

// The controller's port: texts through one line on the application's blocking pool.
std::function<void(std::string)> kvm_clipboard_apply_port(lib::App& app);

// Whether the Secure Area holds an unlocked key now (false when it is not set up in this process).
bool kvm_secure_unlocked(lib::App& app);

}  // namespace velorn::app::kvm
