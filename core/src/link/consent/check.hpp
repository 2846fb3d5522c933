#pragma once
// The consent gate in front of every channel a peer opens: the decision from the local grants, its
// audit record, the `link:consent` event and the notice to the peer (refusals once per burst).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::consent {

// None opens the channel; else the close code that refuses it (8 paused, 10 not granted, 11 key
// changed). Never waits.
// `path`: of the session the channel arrives on; none: of the device's live session.
std::optional<std::uint8_t> consent_check(const session::PeerRecord& peer, const session::PeerKey& key,
                                          std::uint8_t kind, std::optional<std::uint8_t> path = std::nullopt);

// `link:consent` {deviceId, name, purpose, scope, state, via}, and `count` for the refusals of a
// burst reported together.
void consent_emit_event(const session::PeerRecord& peer, std::uint8_t kind, audit::ConsentScope scope,
                        std::string_view state, bool granted, std::uint64_t count = 0);

// The path byte of the device's live session, 255 without one.
std::uint8_t session_path_for_device(std::int64_t device_id);

// The reason text a channel's end is recorded with (not yet normalised).
std::string close_reason_text(const session::CloseCause& cause);

class ConsentGate final : public session::ChannelGate {
  public:
    std::optional<std::uint8_t> check(const session::PeerRecord& peer, const session::PeerKey& key,
                                      std::uint8_t kind) override {
        return consent_check(peer, key, kind);
    }
    std::optional<std::uint8_t> check_on(const session::PeerRecord& peer, const session::PeerKey& key,
                                         std::uint8_t kind, const session::LinkHandle& link) override {
        return consent_check(peer, key, kind, static_cast<std::uint8_t>(link.path()));
    }
};

}  // namespace velorn::core::link::consent
