#pragma once
// The focus announcement: link audio and the microphone follow the device keyboard and mouse act on,
// and every open link session hears where that is (record 0x87). A peer's announcement is read and
// checked; nothing here acts on it, and a malformed one is dropped without touching the session.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/src/kvm/ctl/focus/record.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::core::kvm::ctl::focus {

using MediaFocus = std::function<void(std::optional<std::int64_t> device)>;

// Sends the record on the control channel of every live link of `links`, copied under the table's lock
// and sent after it is released; failed sends are ignored.
void kvm_focus_send(const link::session::LinkState& links, const KvmFocus& focus);

// Hands the media its device (`kvm_focus_media_target`), then sends the record on every live link.
// Called on the controller task; never blocks.
void kvm_focus_announce(std::optional<std::int64_t> self, const KvmFocus& focus, const MediaFocus& media,
                        const link::session::LinkState& links);

// The control listener for the peers' announcements: valid ones are logged at debug level, a
// malformed one is logged once per peer and dropped.
void kvm_focus_control_listener(std::int64_t peer_device_id, const link::session::LinkRecord& record);
// Registers the listener for the life of the process; later calls do nothing.
void kvm_focus_listen_register();

}  // namespace velorn::core::kvm::ctl::focus
