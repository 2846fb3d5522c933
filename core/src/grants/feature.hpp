#pragma once
// The features a device grants a linked peer, in their fixed order.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velorn::core::grants {

enum class GrantFeature : std::uint8_t { Input, Clipboard, Screen, Audio, Mic, Files, Drive, Shell, Tunnel };

inline constexpr std::array<std::string_view, 9> k_grant_feature_names = {
    "input", "clipboard", "screen", "audio", "mic", "files", "drive", "shell", "tunnel"};

constexpr std::string_view grant_feature_name(GrantFeature f) {
    return k_grant_feature_names[static_cast<std::size_t>(f)];
}

constexpr std::optional<GrantFeature> grant_feature_from_name(std::string_view name) {
    for (std::size_t i = 0; i < k_grant_feature_names.size(); ++i)
        if (k_grant_feature_names[i] == name) return static_cast<GrantFeature>(i);
    return std::nullopt;
}

}  // namespace velorn::core::grants
