#pragma once
// The controller's clipboard ports in the application: this computer's text sent to a session's peer
// at a switch, and a text received from it put on the clipboard. Both run on the blocking pool.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/kvm/ctl/ports.hpp"

namespace velorn::app::lib {
class App;
}
namespace velorn::app::clipsync {
struct ClipSyncFeature;
}

namespace velorn::app::kvm {

// Reads the clipboard (a private mark or no text sends nothing), then offers the text and its chunks
// on the job's plane, paced; "__clip_sent" goes to the controller before the first piece. One job a
// session runs at a time: a newer one replaces the one waiting and stops the running one at its next
// pause.
void kvm_clipboard_send(lib::App& app, core::kvm::ctl::ClipSendJob job);

// Texts received from peers, put on the clipboard one at a time; the newest wins: a text that arrives
// while a write is under way replaces the one still waiting, so an older text never lands over a
// newer one. Nor does one land over a copy made here after its crossing began: each text comes with
// the clipboard's change count at that time, and is written only while nothing but this line's own
// writes changed the clipboard since.
class KvmClipApply {
public:
    using Emit = std::function<void(const nlohmann::json& payload)>;
    // `emit` tells the main window a "kvm:clipboard" payload.
    explicit KvmClipApply(Emit emit) : m_slot(std::make_shared<Slot>()) { m_slot->emit = std::move(emit); }

    // Any thread, never waits. On `pool`, once the write under way ended and unless a newer text came
    // first: marks the text as this computer's own (clipboard sync does not pass it on), writes it to
    // the clipboard of `clip` (none: the write fails) and emits {"direction": "in", "ok"}. With
    // `unchanged_since`, a clipboard changed since that count keeps what it holds, and the text is
    // told as {"direction": "in", "ok": false, "reason": "changed"}. A text replaced before its turn
    // is neither written nor told.
    void apply(core::ctx::BlockingPool& pool, std::shared_ptr<clipsync::ClipSyncFeature> clip, std::string text,
               std::optional<std::uint64_t> unchanged_since = std::nullopt);

private:
    struct Pending {
        std::shared_ptr<clipsync::ClipSyncFeature> clip;
        std::string text;
        std::optional<std::uint64_t> unchanged_since;
    };
    // A write of this line: the change count it found and the one it left.
    struct OwnWrite {
        std::uint64_t before = 0, after = 0;
    };
    struct Slot {
        Emit emit;
        std::mutex mutex;  // guards the two below
        std::optional<Pending> pending;
        bool running = false;  // a pool job is writing
        std::optional<OwnWrite> last_write;  // the pool job's alone
    };
    static void drain(const std::shared_ptr<Slot>& slot);

    std::shared_ptr<Slot> m_slot;  // shared with the pool job that writes
};

// The controller's port: texts through one writer on the application's blocking pool.
std::function<void(std::string, std::optional<std::uint64_t>)> kvm_clipboard_apply_port(lib::App& app);

// The change count of the clipboard the application writes to; none without one, or when it cannot tell.
std::optional<std::uint64_t> kvm_clipboard_changes(lib::App& app);

// Whether the Secure Area holds an unlocked key now (false when it is not set up in this process).
bool kvm_secure_unlocked(lib::App& app);

}  // namespace velorn::app::kvm
