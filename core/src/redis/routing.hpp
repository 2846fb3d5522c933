#pragma once
// What a request needs besides bytes: which cluster slot its key lives in, and whether it must run on
// a connection of its own because it blocks or changes the state of the connection it runs on.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/redis/reply.hpp"

namespace velorn::core::redis {

inline constexpr std::uint16_t k_slot_count = 16384;

// The cluster slot of a key: CRC16 of the key, or of its first non-empty {hash tag}.
std::uint16_t key_slot(std::string_view key);

// The key a cluster routes the request by, when it has one.
std::optional<std::string_view> routing_key(const Command& command);

// Requests that block (BLPOP, XREAD BLOCK, WAIT, ...) or change the connection's state (SUBSCRIBE,
// MONITOR, MULTI, SELECT, CLIENT, HELLO, AUTH, QUIT, RESET, ...): on a shared connection they would
// stall or confuse every other caller.
bool needs_own_connection(const Command& command);

// How many replies the server sends for a request run alone: 0 for CLIENT REPLY OFF or SKIP.
std::size_t replies_expected(const Command& command);

}  // namespace velorn::core::redis
