#pragma once
// The application's capability probes on this Linux desktop: screen sending (the screen checks of
// link/media/screen and an H.264 encoder), sound and microphone (the Pulse server), input (XInput2 and XTEST)
// and the clipboard text hand-over, plus the view state the front end reported. The mappings from
// facts to states are plain functions; the probes gather the facts through platform::DesktopProbe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/caps/input_probes.hpp"
#include "core/src/link/caps_registry/probe.hpp"
#include "core/src/link/session/registry.hpp"
#include "platform/include/desktop_probe.hpp"
#include "platform/include/screen/screen_capture.hpp"
#include "platform/include/system_info.hpp"

namespace velorn::app::link::caps {

// What one probe run learned about the desktop.
struct DesktopFacts {
    std::optional<std::string> session_type;  // "x11", "wayland", "tty"
    std::optional<std::string> desktop;
    platform::DisplayFacts display;
    // Why the screen cannot be captured here; none when it can.
    std::optional<cr::Cap> screen_env;
    std::vector<std::string> encoders;
    platform::SoundFacts sound;
    // The stored self-test answer for the default output: how sharing will silence it locally
    // (none: not tested yet).
    std::optional<bool> mute_selftest;
};

cr::Cap screen_send_cap(const DesktopFacts& f);
cr::Cap screen_borderless_cap(const DesktopFacts& f);
cr::Cap audio_cap(cr::CapKey key, const DesktopFacts& f);  // audio_send, audio_mute_local, audio_play, audio_duck_self
cr::Cap mic_send_cap(const DesktopFacts& f);
cr::Cap mic_virtual_cap(const DesktopFacts& f);
InputProbeFacts input_facts(const DesktopFacts& f, std::optional<KvmSettingsView> settings);

struct AppProbeEnv {
    std::shared_ptr<const platform::DesktopProbe> desktop;
    std::shared_ptr<const platform::SystemInfo> system;
    // This computer's screens; without it the screen cannot be sent ("no_display").
    std::shared_ptr<const platform::screen::ScreenSystem> screen;
    std::chrono::milliseconds sound_wait{1500};
    // The screen_view state built from the front end's last decoder report; none before one.
    std::function<std::optional<cr::Cap>()> view_cap;
    // The KVM settings; none while the KVM module is not available.
    std::function<std::optional<KvmSettingsView>()> kvm_settings;
};

// Gathers the facts once per probe run (a run asks within a second) and shares them between probes;
// a fresh run never takes facts from before it started.
class DesktopFactsSource {
public:
    explicit DesktopFactsSource(AppProbeEnv env) : m_env(std::move(env)) {}
    DesktopFacts facts();
    // Drops facts gathered before `at` (a fresh run gathers its own).
    void forget_before(std::chrono::steady_clock::time_point at);
    const AppProbeEnv& env() const { return m_env; }

private:
    AppProbeEnv m_env;
    std::mutex m_gather;  // held while facts are gathered
    std::mutex m_mutex;   // guards m_last
    std::optional<std::pair<std::chrono::steady_clock::time_point, DesktopFacts>> m_last;
};

// Appends the application's probes after the core's: input, clipboard text, sound, screen, view,
// microphone, and the drag-and-drop feature this build has not.
void caps_register_app_probes(core::link::session::LinkState& state, AppProbeEnv env);

}  // namespace velorn::app::link::caps
