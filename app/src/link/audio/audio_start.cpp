// Wiring the link audio controller into the running application.

#include "app/src/link/audio/audio_start.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/duck.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "app/src/link/media/audio/mixer.hpp"
#include "app/src/link/media/audio/player.hpp"
#include "app/src/link/media/screen/channel.hpp"
#include "app/src/link/mic/controller.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/registry.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/listeners.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::audio {

namespace {

// Which devices had a screen channel open at their last status report (either side's), to notice one
// going.
struct ScreenChannels {
    std::mutex mutex;
    std::map<std::int64_t, bool> open;
};

constexpr auto k_background_period = std::chrono::seconds(2);

// The background pass: every 2 s the reconciliations of listening and of the microphone's targets
// (links that came up, back-offs that ran out) and the restart of a failed playback output.
struct BackgroundPass {
    core::ctx::RuntimeHandle rt;
    std::weak_ptr<AudioCtl> ctl;
    std::shared_ptr<SoundBackend> sound;
    std::atomic<bool> stopped{false};
};

void audio_background_schedule(const std::shared_ptr<BackgroundPass>& pass) {
    auto timer = std::make_shared<boost::asio::steady_timer>(pass->rt.io(), k_background_period);
    timer->async_wait([timer, pass](const boost::system::error_code& ec) {
        if (ec || pass->stopped.load()) return;
        pass->rt.blocking().post([pass] {
            if (pass->stopped.load()) return;
            if (auto c = pass->ctl.lock()) audio_session_run(*c);
            if (auto m = mic::mic_ctl_get()) mic::mic_session_run(*m);
            if (auto player = pass->sound->existing_player())
                (void)media::audio::audio_play_retry(*player, std::chrono::steady_clock::now());
            audio_background_schedule(pass);
        });
    });
}

}  // namespace

std::vector<std::shared_ptr<ls::LinkHandle>> audio_live_links() {
    auto registry = ls::session_registry();
    std::vector<std::int64_t> ids;
    registry->for_each_live([&](const ls::LinkHandle& link) { ids.push_back(link.peer().device_id); });
    std::vector<std::shared_ptr<ls::LinkHandle>> out;
    for (auto id : ids)
        if (auto link = registry->live(id)) out.push_back(std::move(link));
    return out;
}

void link_audio_start(const std::shared_ptr<lib::App>& app_handle, const std::filesystem::path& folder) {
    if (audio_ctl_get()) return;
    lib::App& app = *app_handle;
    auto sound = std::make_shared<SoundBackend>();
    sound->folder = folder;
    auto screens = std::make_shared<ScreenChannels>();
    const core::ctx::RuntimeHandle rt = app.runtime();
    auto listener = ls::link_add_session_listener(
        std::make_shared<const ls::SessionListener>([screens, rt](const ls::SessionStatus& status) {
            const bool screen =
                std::find(status.channels.begin(), status.channels.end(),
                          static_cast<std::uint8_t>(ls::ChanKind::Screen)) != status.channels.end();
            const bool open = screen && status.state != static_cast<std::uint8_t>(ls::SessionState::Closed);
            bool closed = false;
            {
                std::lock_guard lock(screens->mutex);
                auto& was = screens->open[status.device_id];
                closed = was && !open;
                was = open;
            }
            // A share held by a view claim ends with the screen, not at the next background pass.
            if (closed)
                rt.blocking().post([] {
                    if (auto c = audio_ctl_get()) (void)audio_share_end_unviewed(*c);
                });
        }));
    listener.keep();
    std::weak_ptr<lib::App> weak_app = app_handle;

    AudioDeps deps;
    deps.folder = folder;
    deps.emit = [weak_app](const nlohmann::ordered_json& payload) {
        if (auto a = weak_app.lock()) a->emit_all("link:audio", payload);
    };
    deps.list_links = audio_live_links;
    deps.duck_start = [sound]() -> std::expected<std::unique_ptr<DuckHandle>, cr::Cap> {
        auto routing = sound->routing();
        if (!routing)
            return std::unexpected(
                cr::Cap(cr::CapUnsupported{{"audio_capture_failed", {{"detail", "no sound server"}}}, {}}));
        return audio_duck_start(sound->folder, routing);
    };
    deps.play_set_audible = [sound](std::int64_t device, bool audible) {
        if (auto p = sound->player())
            media::audio::audio_mixer_set_enabled(*p->mixer, static_cast<std::uint64_t>(device), audible);
    };
    deps.play_set_volume = [sound](std::int64_t device, float volume) {
        if (auto p = sound->player())
            media::audio::audio_mixer_set_volume(*p->mixer, static_cast<std::uint64_t>(device), volume);
    };
    deps.play_stop = [sound](std::int64_t device) {
        if (auto p = sound->player())
            media::audio::audio_play_stop_source(*p, static_cast<std::uint64_t>(device));
    };
    deps.start_listen = [sound](std::shared_ptr<AudioCtl> ctl, std::shared_ptr<ls::LinkHandle> link,
                                std::int64_t device, float volume, bool,
                                std::shared_ptr<SessionHandle> session) {
        audio_listen_task_start(sound, std::move(ctl), std::move(link), device, volume, std::move(session));
    };
    deps.start_capture = [sound](std::shared_ptr<AudioCtl> ctl, ShareStart start) {
        return audio_capture_task_start(sound, std::move(ctl), std::move(start));
    };
    deps.later = [rt](std::chrono::milliseconds delay, std::function<void()> job) {
        auto timer = std::make_shared<boost::asio::steady_timer>(rt.io(), delay);
        timer->async_wait([timer, rt, job = std::move(job)](const boost::system::error_code& ec) mutable {
            if (!ec) rt.blocking().post(std::move(job));
        });
    };
    // Only a screen channel this side serves the peer: one this side opened to view it claims nothing.
    deps.screen_open = [](std::int64_t device) { return media::screen::screen_served_to(device); };
    deps.note_failure = [](std::int64_t device, const cr::Cap& cap, bool remote, cr::CapKey feature) {
        cr::caps_note_feature_failure(cr::FeatureFailure{device, cap, remote, feature});
    };
    auto ctl = audio_settings_load(std::move(deps));
    audio_ctl_install(ctl);
    auto pass = std::make_shared<BackgroundPass>();
    pass->rt = rt;
    pass->ctl = ctl;
    pass->sound = sound;
    audio_background_schedule(pass);
    app.exit_hooks().audio_stop = [pass] {
        pass->stopped.store(true);
        if (auto c = audio_ctl_get()) audio_stop_all(*c, 0);
    };
}

}  // namespace velorn::app::link::audio
