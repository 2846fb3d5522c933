#pragma once
// This device's record as the publisher sends it: the size limit with its two reductions, and the
// fingerprint that tells whether the record changed (the check time left out).

#include <cstdint>
#include <expected>
#include <string>

#include "core/src/link/caps_registry/caps_record.hpp"

namespace velorn::core::link::caps_registry {

inline constexpr std::size_t k_caps_json_limit = 8192;

// The compact text, or "caps_too_large" when it is longer than 8,192 bytes, or the writer's error.
std::expected<std::string, std::string> caps_record_json_limited(const CapsRecord& record);
// The text of the record, else of a copy without supported details, else also without reason params.
std::expected<std::string, std::string> caps_record_json_fitted(const CapsRecord& record);
// SHA-256 of the compact text with checkedAt 0, first 8 bytes big-endian.
std::uint64_t caps_record_fingerprint(const CapsRecord& record);

bool platform_info_eq(const PlatformInfo& a, const PlatformInfo& b);
bool caps_map_eq(const CapsMap& a, const CapsMap& b);

}  // namespace velorn::core::link::caps_registry
