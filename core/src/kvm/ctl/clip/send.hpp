#pragma once
// Sending this computer's clipboard text to the peer at a switch: the checks on the text, the offer
// and its chunks, and the paced queueing on the session's plane.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/kvm/ctl/ports.hpp"

namespace velorn::core::kvm::ctl::clip {

struct ClipPlan {
    // "" when there are pieces to send, else "empty", "unchanged", "too_large" or "concealed".
    std::string outcome;
    std::vector<kvm::input::InputMsg> pieces;  // the offer, then the chunks in order
    std::string sha_hex;
};

// `text` none: the clipboard holds no text (or only white space); `concealed`: its owner marked it private.
ClipPlan kvm_clip_plan(const std::optional<std::string>& text, bool concealed, const ClipSendJob& job);

struct ClipSendHooks {
    std::function<void(const std::string& sid, const std::string& sha_hex)> sent;  // posts "__clip_sent"
    std::function<void(const nlohmann::json& payload)> emit;                       // "kvm:clipboard"
    // Waits between pieces; false when the wait was cut short (the sender is stopping).
    std::function<bool(std::chrono::milliseconds)> pause;
};

inline constexpr std::chrono::milliseconds k_clip_piece_gap{375};

// Runs the plan: the offer and the first chunk at once, each later piece after a pause; a closed
// plane drops the rest.
void kvm_clip_send_run(const ClipPlan& plan, const ClipSendJob& job, const ClipSendHooks& hooks);

}  // namespace velorn::core::kvm::ctl::clip
