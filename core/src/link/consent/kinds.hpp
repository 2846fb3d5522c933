#pragma once
// What each channel kind asks of the grants and how records report it, and the close codes with which
// the gate refuses a channel.

#include <cstdint>
#include <optional>

#include "core/src/grants/feature.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::core::link::consent {

inline constexpr std::uint8_t k_code_paused = 8;
inline constexpr std::uint8_t k_code_not_granted = 10;
inline constexpr std::uint8_t k_code_key_changed = 11;

struct KindRule {
    grants::GrantFeature feature;
    audit::ConsentScope scope;
};

// None for bulk (never asked, never tracked) and for bytes that are no channel kind.
constexpr std::optional<KindRule> kind_rule(std::uint8_t kind) {
    using F = grants::GrantFeature;
    using S = audit::ConsentScope;
    using K = session::ChanKind;
    switch (static_cast<K>(kind)) {
        case K::Input:
            return KindRule{F::Input, S::Input};
        case K::Clip:
            return KindRule{F::Clipboard, S::Input};
        case K::Files:
            return KindRule{F::Files, S::Files};
        case K::Fs:
            return KindRule{F::Drive, S::Drive};
        case K::Screen:
            return KindRule{F::Screen, S::Screen};
        case K::Audio:
            return KindRule{F::Audio, S::Audio};
        case K::Mic:
            return KindRule{F::Mic, S::Mic};
        case K::Cursor:
            return KindRule{F::Screen, S::Screen};
        case K::UsbIp:
            return KindRule{F::Drive, S::Drive};
        case K::Shell:
            return KindRule{F::Shell, S::Shell};
        case K::Tunnel:
            return KindRule{F::Tunnel, S::Tunnel};
        case K::Bulk:
            break;
    }
    return std::nullopt;
}

}  // namespace velorn::core::link::consent
