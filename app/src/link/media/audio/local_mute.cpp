// Local mute: output mute or redirect to this process's silent output.

#include "app/src/link/media/audio/local_mute.hpp"

#include <unistd.h>

#include <chrono>

#include "app/src/link/media/audio/selftest.hpp"
#include "app/src/link/media/audio/selftest_cache.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::audio {

namespace {

inline constexpr log::Target k_log{"app::link::media::audio::local_mute"};
constexpr auto k_devices_wait = std::chrono::seconds(10);

std::unexpected<Error> mute_route_failed(std::string detail) { return fail(k_audio_route_failed, std::move(detail)); }

}  // namespace

std::string LocalMutePath::debug() const {
    if (kind == Kind::EndpointMute) return "EndpointMute";
    return "Redirect { name: \"" + name + "\" }";
}

std::string local_mute_null_name() { return std::string(link::audio::k_quiet_output_prefix) + std::to_string(::getpid()); }

Result<bool> LocalMute::endpoint_mute(const std::string& output, bool self_test) {
    const bool prev = VL_TRY(m_routing->output_muted(output));
    VL_TRY(m_session->add(link::audio::EndpointMute{output, prev}));
    VL_TRY(m_routing->set_output_muted(output, true));
    if (!self_test) return true;
    auto answer = audio_selftest_load(m_folder, output);
    if (!answer) {
        auto measured = mute_self_test(*m_devices);
        if (!measured) k_log.warn("link audio öz-sınama: {}", measured.error().text());
        answer = measured.value_or(false);
        audio_selftest_save(m_folder, output, *answer);
    }
    if (*answer) return true;
    if (!prev) (void)m_routing->set_output_muted(output, false);
    m_session->pop_last_mute();
    return false;
}

Result<std::string> LocalMute::redirect(const std::string& away) {
    using namespace link::audio;
    const std::string quiet = local_mute_null_name();
    auto outputs = m_devices->list_outputs();
    if (!outputs) return mute_route_failed(outputs.error().text());
    bool exists = false;
    for (const auto& o : *outputs) exists = exists || o.id == quiet;
    if (!exists) {
        auto made = m_session->add_module(quiet, [&](const platform::BeforeModuleLoad& before) {
            return m_routing->add_null_output(quiet, before);
        });
        if (!made) return mute_route_failed(made.error().text());
    }
    // The streams first: a server that moves the streams following the default along with it would
    // otherwise leave them out of the journal.
    auto streams = m_routing->playback_streams();
    if (!streams) return mute_route_failed(streams.error().text());
    for (const auto& s : *streams) {
        if (s.this_process || s.output != away) continue;
        if (auto r = m_session->add(PulseMove{s.index, s.output, quiet}); !r) return mute_route_failed(r.error().text());
        // A program that ended meanwhile, or one that refuses to be moved, keeps its own way.
        if (auto r = m_routing->move_playback_stream(s.index, quiet); !r)
            k_log.warn("link audio: akış {} taşınamadı: {}", s.index, r.error().text());
    }
    auto prev = m_routing->default_output();
    if (!prev) return mute_route_failed(prev.error().text());
    if (*prev != std::optional<std::string>(quiet)) {
        if (auto r = m_session->add(PulseDefault{"sink", prev->value_or(""), quiet}); !r)
            return mute_route_failed(r.error().text());
        if (auto r = m_routing->set_default_output(quiet); !r) return mute_route_failed(r.error().text());
    }
    auto now = m_routing->default_output();
    if (!now || *now != std::optional<std::string>(quiet)) return mute_route_failed("default_not_applied");
    // The capture opens the default output through the device layer's own connection: it must see
    // the silent output there too, or it would record the output the sound just left.
    const bool seen = m_devices->wait_until(k_devices_wait, [&] {
        auto def = m_devices->default_output();
        return !def || (*def && (*def)->id == quiet);
    });
    if (!seen) return mute_route_failed("default_not_applied");
    return quiet;
}

Result<LocalMutePath> LocalMute::apply(const std::string& output) {
    auto muted = endpoint_mute(output, true);
    if (muted && *muted) return LocalMutePath{LocalMutePath::Kind::EndpointMute, {}};
    auto moved = redirect(output);
    if (moved) return LocalMutePath{LocalMutePath::Kind::Redirect, std::move(*moved)};
    if (!muted) return mute_route_failed(muted.error().text());
    return std::unexpected(moved.error());
}

Result<> LocalMute::follow(const platform::AudioDevice& output) {
    if (output.id == local_mute_null_name()) return {};
    auto muted = endpoint_mute(output.id, true);
    if (muted && *muted) return {};
    auto moved = redirect(output.id);
    if (!moved) return std::unexpected(moved.error());
    return {};
}

}  // namespace velorn::app::link::media::audio
