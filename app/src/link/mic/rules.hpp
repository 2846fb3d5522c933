#pragma once
// The microphone's decisions that depend on nothing but their inputs: which link sessions carry the
// microphone, which targets hear it, the capture task's run flags, and the mix-down to mono.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "app/src/link/mic/settings.hpp"

namespace velorn::app::link::mic {

inline constexpr int k_link_state_ready = 4;

// A ready session whose peer is viewed, or, with the microphone enabled, listed in `targets` (in
// follow mode an empty list lists every peer).
bool mic_wanted(const MicSettings& s, const std::set<std::int64_t>& view, bool follow, int link_state,
                std::int64_t device_id);

// The gate: viewed devices always hear the microphone; in mix mode every target does; in follow mode
// only the focused device.
bool mic_peer_is_live(std::int64_t device_id, const std::set<std::int64_t>& view, bool follow,
                      std::optional<std::int64_t> focus);

// Whether a peer's platform name begins with "android" (byte for byte).
bool mic_platform_is_android(std::string_view platform);

// Exactly one capture task runs; a kick while it runs gives it one more cycle.
class MicCaptureFlags {
  public:
    // True when the caller must start the capture task.
    bool kick();
    // At the end of a cycle: true to run another one; false and the task ends (the flags are clear).
    bool cycle_again();

  private:
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_pending{false};
};

// Interleaved frames of `channels` samples to one channel: each group's average; a final incomplete
// group is averaged over the samples it has. Zero channels count as one.
void mic_downmix(std::span<const float> samples, unsigned channels, std::vector<float>& out);

}  // namespace velorn::app::link::mic
