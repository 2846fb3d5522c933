#pragma once
// The virtual microphone: a peer's voice played into a silent mono output of this process, whose
// loopback, as an input named after the peer, becomes the default recording device of every local
// program. Each change is journalled in "link_mic_restore.json" before it is made; stopping undoes
// them last first (the guard process or the next start does it after a crash).

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/link/audio/restore_session.hpp"
#include "app/src/link/media/audio/vmic_feed.hpp"
#include "app/src/link/mic/controller.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::platform {
class AudioDevices;
class AudioRouting;
}  // namespace velorn::platform

namespace velorn::app::link::mic {

namespace cr = core::link::caps_registry;

// The refusal of a virtual microphone that cannot start; "detail" says why.
inline constexpr const char* k_vmic_refused = "pulse_virtual_mic";
// The `via` word of a live notice: how the microphone is presented here.
inline constexpr const char* k_vmic_via = "pulse_null_sink";
// The names of this process's devices begin with it.
inline constexpr const char* k_vmic_prefix = "velorn_vmic_";

cr::Cap vmic_refusal(std::string detail);

// Whether an input is one of the virtual microphones of a program run (its name).
bool vmic_is_ours(const std::string& input);
// While a virtual microphone of this process is the default recording device: the default it
// replaced. The microphone capture records that one, never ours.
std::optional<std::string> vmic_replaced_default();

class VirtualMic final : public MicOutput {
  public:
    VirtualMic(std::filesystem::path folder, std::shared_ptr<platform::AudioDevices> devices,
               std::shared_ptr<platform::AudioRouting> routing);
    ~VirtualMic() override;
    VirtualMic(const VirtualMic&) = delete;
    VirtualMic& operator=(const VirtualMic&) = delete;

    // Blocking. Stops a running one first; answers the feed the peer's voice goes into, or the
    // refusal. `label` is the input's description.
    std::expected<std::shared_ptr<media::audio::VmicFeed>, cr::Cap> start(const std::string& label) override;
    // Blocking; stopping twice, or one that never started, does nothing.
    void stop() override;

    const std::string& output_name() const { return m_output; }
    const std::string& input_name() const { return m_input; }

  private:
    std::filesystem::path m_folder;
    std::shared_ptr<platform::AudioDevices> m_devices;
    std::shared_ptr<platform::AudioRouting> m_routing;
    std::string m_output;
    std::string m_input;
    std::mutex m_mutex;  // start and stop
    std::shared_ptr<audio::RestoreSession> m_journal;
    std::shared_ptr<media::audio::VmicStop> m_stop;
    NamedThread m_thread;
};

}  // namespace velorn::app::link::mic
