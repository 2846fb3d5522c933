#pragma once
// Redis replies read as text and turned into JSON for the front end.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/redis/reply.hpp"

namespace velorn::app::redis {

// Bytes read as UTF-8, each ill-formed sequence (its longest valid prefix) replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// The shortest plain decimal text that reads back as the same number, never in exponent form; "inf",
// "-inf" and "NaN" for the others.
std::string double_text(double value);

// A reply's text: integers, bulk and simple strings and doubles have one; other kinds have none.
std::optional<std::string> redis_reply_text(const core::redis::Reply& reply);
// An array or set reply as texts (an element without text gives ""); any other reply gives none.
std::vector<std::string> redis_reply_texts(const core::redis::Reply& reply);
// Any reply as JSON; attributes, pushes and errors give null. Objects keep the reply's order.
nlohmann::ordered_json redis_reply_to_json(const core::redis::Reply& reply);
// The same, taking a string's bytes without a copy when they are valid UTF-8 (a large value is then
// held once, not twice).
nlohmann::ordered_json redis_reply_to_json(core::redis::Reply&& reply);

// What the compact JSON text of one reply may take on its way to the page: a reply within its own
// bound can still grow past it (escapes, many small elements).
inline constexpr std::size_t k_max_reply_json_bytes = std::size_t{256} << 20;

// The bytes a string takes in compact JSON text: its quotes and its escapes.
std::size_t json_text_bytes(std::string_view utf8);

// As redis_reply_to_json, counting the compact JSON text of what it writes as it goes: past
// `max_bytes` it stops there and fails "redis_reply_too_large", as a reply past its bound does.
Result<nlohmann::ordered_json> redis_reply_to_json_within(core::redis::Reply&& reply,
                                                          std::size_t max_bytes = k_max_reply_json_bytes);

// The compact JSON text of a read value's record, written into room reserved for it, so that a large
// string value's text is not regrown (and copied) on its way.
std::string key_value_text(const nlohmann::ordered_json& record);

}  // namespace velorn::app::redis
