#pragma once
// Per peer device, the last capability failure a session with it ended with; no session to the peer
// starts while one is recorded. The audio and the microphone controllers each own one.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::app::link::audio {

enum class FailNote : std::uint8_t { Unchanged = 0, Changed = 1, NotAFailure = 2 };

class PeerFailureTable {
  public:
    // Records `cap` when it counts as a failure; whether it differs from the one recorded before (by
    // the failure text: a missing permission's name, an unsupported reason's code).
    FailNote note(std::int64_t device_id, const core::link::caps_registry::Cap& cap);
    std::optional<core::link::caps_registry::Cap> get(std::int64_t device_id) const;
    // One device, or every one; true when something was removed.
    bool clear(std::optional<std::int64_t> device_id);

  private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::int64_t, core::link::caps_registry::Cap> m_entries;
};

// The failure text a note compares: the fix's value of needs-permission, the reason code of
// unsupported; none for the other states.
std::optional<std::string> audio_fail_text(const core::link::caps_registry::Cap& cap);

}  // namespace velorn::app::link::audio
