#pragma once
// What the key browser asks of a session: key names, their types, one key's value, raw commands and
// the three writes. Each takes a copy of the session's handle and lets it go when it ends.

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/redis/sessions.hpp"

namespace velorn::app::redis {

inline constexpr std::size_t k_scan_limit = 3000;  // names gathered before the listing stops
inline constexpr std::size_t k_scan_steps = 3000;  // SCAN steps on one node before the listing stops

// A listing whose SCAN replies name more keys (or bytes of names) than a listing may hold.
inline constexpr std::string_view k_scan_too_many = "Anahtarlar listelenemedi: çok fazla anahtar";

// Key names matching `pattern` ("*" when it is blank), sorted by their bytes, each once. Every primary
// of a cluster is walked; the listing stops once about 3000 names were gathered, after 3000 steps on a
// node, or when a node answers the cursor it was sent (what was gathered is the answer). The batch
// that reaches 3000 is kept whole, so names past the listing's bounds (ListingLimits: a server may
// answer one SCAN with millions) fail the listing with k_scan_too_many.
boost::asio::awaitable<Result<std::vector<std::string>>> redis_scan_keys(RedisState& state, std::string session_id,
                                                                        std::string pattern);
// Key name to type; {} for an empty list without looking the session up.
boost::asio::awaitable<Result<std::map<std::string, std::string>>> redis_key_types(RedisState& state,
                                                                                  std::string session_id,
                                                                                  std::vector<std::string> keys);
// Key name to its TTL reply when that is an integer; in one pipeline on a single node (a failing
// pipeline gives an empty table), one request per key on a cluster (a key whose request fails is left
// out). {} for an empty list without looking the session up.
boost::asio::awaitable<Result<std::map<std::string, std::int64_t>>> redis_key_ttls(RedisState& state,
                                                                                  std::string session_id,
                                                                                  std::vector<std::string> keys);
// The reads and writes below come in two forms: a coroutine, and one that writes its first request from
// the calling thread and gives `done` the answer on the thread that read the last reply (on the calling
// thread when it failed before anything was sent).

// {keyType, ttl, value}, the value read whole and shaped by the type.
boost::asio::awaitable<Result<nlohmann::ordered_json>> redis_read_value(RedisState& state, std::string session_id,
                                                                       std::string key);
void redis_read_value_then(RedisState& state, const std::string& session_id, std::string key,
                           std::function<void(Result<nlohmann::ordered_json>)> done);
// Any command, its words sent unchanged; the reply as JSON. "Komut yok" for an empty list.
boost::asio::awaitable<Result<nlohmann::ordered_json>> redis_raw_command(RedisState& state, std::string session_id,
                                                                        std::vector<std::string> args);
void redis_raw_command_then(RedisState& state, const std::string& session_id, std::vector<std::string> args,
                            std::function<void(Result<nlohmann::ordered_json>)> done);

// SET with "EX" when ttl > 0; EXPIRE when ttl > 0, else PERSIST; DEL.
core::redis::Command set_command(std::string key, std::string value, std::optional<std::int64_t> ttl);
core::redis::Command expire_command(std::string key, std::int64_t ttl);
// Sends one write and drops its reply.
void redis_write_then(RedisState& state, const std::string& session_id, core::redis::Command command,
                      std::function<void(Result<>)> done);

// The sorted-set score: a finite number, null for infinities and NaN, or the text when it is no number.
nlohmann::ordered_json score_json(const std::string& text);

}  // namespace velorn::app::redis
