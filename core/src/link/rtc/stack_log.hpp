#pragma once
// How much of the WebRTC stack's own log goes to ours. Off unless asked for: once any sink is
// attached the stack formats every one of its lines, down to the verbose ones it then drops.

#include <optional>
#include <string_view>

namespace velorn::core::link::rtc {

enum class StackLog {
    Off,
    Warnings,  // warnings and errors
    Info,      // and the stack's account of what it does: ICE checks and states, DTLS, SCTP
    Verbose,   // and every packet-level line
};

// The level a developer names (VELORN_RTC_LOG): "info", "verbose" (in any case), or anything else set
// (such as "1" or "warning") for the warnings. Unset (none) is Off.
StackLog stack_log_named(std::optional<std::string_view> name);

}  // namespace velorn::core::link::rtc
