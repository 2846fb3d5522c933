#pragma once
// Whether a clip may be sent under the settings, and the record of one kept back (`clip:skipped`).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/sync/config.hpp"

namespace velorn::core::clipsync {

// A text may hold at most this many UTF-8 bytes whatever the settings.
inline constexpr std::uint64_t k_text_limit_bytes = 262'144;

struct ClipSkipped {
    std::string kind;  // "text", "image" or "file"
    std::uint64_t size = 0;
    std::uint32_t limit_mb = 0;  // 0: the kind is switched off
    std::optional<std::string> name;

    bool operator==(const ClipSkipped&) const = default;
};

// {"kind", "size", "limitMb", "name"} in that order.
nlohmann::ordered_json clip_skipped_json(const ClipSkipped& skipped);

// None when a clip of `kind` and `size` bytes may be sent. The switch is sendImage for "image",
// sendText for "text", sendFile for any other kind; texts are bounded by 256 KiB, the rest by the
// effective size limit (bounds included).
std::optional<ClipSkipped> clip_send_check(const sync::SyncConfig& config, std::string_view kind, std::uint64_t size,
                                           std::optional<std::string> name);

}  // namespace velorn::core::clipsync
