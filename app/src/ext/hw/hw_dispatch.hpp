#pragma once
// The hardware bridge methods: serial., usb., usb.hid., bluetooth., nfc. and contacts.

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

// Routes by prefix, runs the permission, copy and background guards, answers getDevices and request
// itself, resolves the grant and runs the kind's operation on the blocking pool. Answers `done` once.
void hw_dispatch(lib::App& app, const InstallEntry& entry, const BridgeCall& call, BridgeDone done);

}  // namespace velorn::app::ext
