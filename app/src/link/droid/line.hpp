#pragma once
// One phone line: this computer connects to each of the phone's LAN addresses in turn, both sides send
// a 29-byte prelude ("VDR1", version 1, own device id as u64 big-endian, 16-byte nonce), then a Noise
// KK handshake bound to "vdroid/1||<smaller id>|<larger id>|" and both nonces (this computer's first)
// proves both static keys, and a wire session runs over the encrypted stream.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/link/droid/state.hpp"

namespace velorn::app::link::droid {

using DroidNonce = std::array<std::uint8_t, 16>;
inline constexpr std::size_t k_prelude_len = 29;

std::array<std::uint8_t, k_prelude_len> droid_prelude(std::int64_t own_id, const DroidNonce& nonce);
// The phone's id and nonce, or "prelude" (magic, version, an id of 0 or with its top bit set).
Result<std::pair<std::int64_t, DroidNonce>> droid_prelude_read(std::span<const std::uint8_t, k_prelude_len> bytes);
std::vector<std::uint8_t> droid_binding_string(std::int64_t own_id, std::int64_t phone_id, const DroidNonce& own_nonce,
                                               const DroidNonce& phone_nonce);
// "1.2.3.4:5", "[fe80::1]:5".
std::string droid_addr_text(const core::kvm::session::DeviceAddr& addr);

// One attempt for the phone; its outcome lands in the state (status, retry time, last failure).
boost::asio::awaitable<void> droid_lan_connect(std::shared_ptr<DroidState> state, DroidDevice device);

// Registers a line that just came up, unless the device has a link already (the line is then closed
// and the phone goes back to "idle").
void droid_line_ready(const std::shared_ptr<DroidState>& state, std::int64_t device_id,
                      std::shared_ptr<core::link::session::LinkHandle> handle, const std::string& addr);

}  // namespace velorn::app::link::droid
