#pragma once
// The hardware bridge methods: serial., usb., usb.hid., bluetooth., nfc. and contacts.

#include <cstddef>

#include "app/src/ext/bridge/router.hpp"

namespace velorn::app::ext {

// Device operations of one extension under way at once (of every kind and page). One waits on its
// device for up to a minute (a USB transfer, a Bluetooth connect, a stalled serial write) on a thread
// of the blocking pool; an operation past them is answered {"busy", "Bu uzantının çok sayıda cihaz
// işlemi sürüyor; biri bitince yeniden dene"} at once, so one extension cannot hold the whole pool.
inline constexpr std::size_t k_hw_calls_per_extension = 16;

// Routes by prefix, runs the permission, copy and background guards, answers getDevices and request
// itself, resolves the grant and runs the kind's operation on the blocking pool. Answers `done` once.
void hw_dispatch(lib::App& app, const InstallEntry& entry, const BridgeCall& call, BridgeDone done);

}  // namespace velorn::app::ext
