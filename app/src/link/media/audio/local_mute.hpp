#pragma once
// Silencing the shared output locally while its sound is captured. Muting the output serves only
// where its loopback keeps the sound while muted (the self-test finds out, once per output);
// elsewhere the sound is redirected: a silent output of this process becomes the default and the
// other programs' playback moves onto it, so the capture still hears it and the speakers do not.
// Every change is journalled before it is made.

#include <filesystem>
#include <memory>
#include <string>

#include "app/src/link/audio/restore_session.hpp"
#include "core/src/base/error.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

namespace velorn::app::link::media::audio {

inline constexpr const char* k_audio_route_failed = "win_audio_route_failed";

struct LocalMutePath {
    enum class Kind { EndpointMute, Redirect };
    Kind kind = Kind::EndpointMute;
    std::string name;  // Redirect: the output that is now the default
    // "EndpointMute" or "Redirect { name: \"...\" }"
    std::string debug() const;
    // The route word of the capability answers: "endpoint_mute" or "redirect".
    const char* route() const { return kind == Kind::EndpointMute ? "endpoint_mute" : "redirect"; }
};

// The silent output of this process: "velorn_quiet_<pid>".
std::string local_mute_null_name();

class LocalMute {
public:
    LocalMute(std::shared_ptr<platform::AudioDevices> devices, std::shared_ptr<platform::AudioRouting> routing,
              std::filesystem::path folder, std::shared_ptr<link::audio::RestoreSession> session)
        : m_devices(std::move(devices)), m_routing(std::move(routing)), m_folder(std::move(folder)),
          m_session(std::move(session)) {}

    // Mutes `output` (journalled first). With `self_test`, the stored answer for the output decides,
    // else the test runs (a failed test counts as silent) and its answer is stored; a silent answer
    // undoes the mute (unless the user had muted it) and its journal entry, and gives false.
    Result<bool> endpoint_mute(const std::string& output, bool self_test);
    // The capture start's choice for the default output `output`. Errors: "win_audio_route_failed"
    // (detail: the mute's error) when muting failed and so did the redirect; the redirect's own
    // error after a silent self-test.
    Result<LocalMutePath> apply(const std::string& output);
    // A new default output while the capture runs: the output mute where the stored or measured
    // answer allows it, else the redirect back to the silent output. Nothing for that output itself.
    Result<> follow(const platform::AudioDevice& output);
    // Makes the silent output the default and moves the other programs' playback on `away` to it.
    Result<std::string> redirect(const std::string& away);

private:
    std::shared_ptr<platform::AudioDevices> m_devices;
    std::shared_ptr<platform::AudioRouting> m_routing;
    std::filesystem::path m_folder;
    std::shared_ptr<link::audio::RestoreSession> m_session;
};

}  // namespace velorn::app::link::media::audio
