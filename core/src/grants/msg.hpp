#pragma once
// The grants message a device sends a peer to tell it what it granted that peer:
// {"k":"grants","version":7,"features":["screen","tunnel"],"fp":"<fp16>","ports":[22,8080]},
// compact JSON carried as the payload of link record kind 0xB8.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/store.hpp"

namespace velorn::core::grants {

inline constexpr std::uint8_t k_record_grants = 0xB8;

struct GrantsMsg {
    std::uint64_t version = 0;         // 0: the sender holds no grant for the receiver
    FeatureSet features;               // unknown names dropped
    std::string fp;                    // the receiver's key fingerprint as the sender pinned it
    std::vector<std::uint16_t> ports;  // compacted

    bool operator==(const GrantsMsg&) const = default;
};

// The message for one grant, or the empty grant when there is none.
std::string write_grants_msg(const Grant* grant);
// Error "bad_message" for anything but a readable grants message.
Result<GrantsMsg> read_wire_msg(std::span<const std::uint8_t> bytes);

// Applies a peer's message to `toMe` (lower versions ignored, version 0 withdraws); saves when the
// lists changed and emits grants:changed when the peer's record changed. Answers whether the bytes
// were a readable grants message.
bool grants_apply_msg(GrantsStore* store, DeviceDirectory& directory, std::int64_t device_id,
                      std::span<const std::uint8_t> bytes);

// Upserts the granter's record; answers whether it changed.
bool to_me_upsert(std::vector<ToMe>& to_me, std::int64_t granter, const std::string& name,
                  const GrantsMsg& msg);

// The message for the peer's grant (granting nothing without one); empty before the grants load.
std::string grants_msg_for_peer(GrantsStore* store, std::int64_t device_id);
// Hands the peer's current grants message to every registered sender.
void grants_send_to_peer(GrantsStore* store, std::int64_t device_id);


}  // namespace velorn::core::grants
