#pragma once
// Who is at each end of a link: this device's identity for the handshakes, and the peer's, accepted
// from the service's session record only when its key fits the fingerprints given and the keys this
// device pinned before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/api/records.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::core::link::session {

struct LinkIdentity {
    std::string device_name;  // the host name, at most 80 characters
    std::string platform;
    std::string code;  // verification code of the public key
    std::int64_t device_id = 0;
    noise::SecretKey static_private;
};

struct PeerIdentity {
    PeerRecord record;  // name (80 characters), platform (20), verification code, device id
    ctx::Key32 key{};
};

// This device's identity for `device_id` and its public key. "no_env" without an application;
// otherwise the key store's error unchanged.
Result<std::pair<LinkIdentity, ctx::Key32>> link_identity_keypair(std::int64_t device_id);

// The peer of `record` when it is `device_id` ("not_member"), its key decodes ("no_key"), the record's
// short fingerprint, and `extra_fp` when given, match the key ("key_mismatch"; an empty one never
// matches), and neither the peer's grant nor the LAN allow list pins another key ("key_changed").
Result<PeerIdentity> peer_key_check(const api::SessionInfo& record, std::int64_t device_id,
                                    const std::optional<std::string>& extra_fp);

// Whether a short fingerprint (trimmed, any letter case) names the key.
bool fp16_names_key(const std::optional<std::string>& fp, const ctx::Key32& key);

// The reason a peer gives for not taking part, as the session reports it: "peer_offline" for "",
// "error", "timeout", "restart"; "peer_not_ready" for "not_ready", "peer_not_ready",
// "keystore_unavailable"; anything else unchanged.
std::string peer_failure_code(std::string_view text);

}  // namespace velorn::core::link::session
