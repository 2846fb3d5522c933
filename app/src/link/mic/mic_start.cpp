// Wiring the link microphone controller into the running application.

#include "app/src/link/mic/mic_start.hpp"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/link/audio/audio_start.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/audio/share_tasks.hpp"
#include "app/src/link/mic/capture.hpp"
#include "app/src/link/mic/controller.hpp"
#include "app/src/link/mic/tasks.hpp"
#include "app/src/link/mic/vmic.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/link/caps_registry/registry.hpp"

namespace velorn::app::link::mic {

void link_mic_start(const std::shared_ptr<lib::App>& app_handle, const std::filesystem::path& folder) {
    if (mic_ctl_get()) return;
    lib::App& app = *app_handle;
    std::weak_ptr<lib::App> weak_app = app_handle;
    MicDeps deps;
    deps.folder = folder;
    deps.emit = [weak_app](const nlohmann::ordered_json& payload) {
        if (auto a = weak_app.lock()) a->emit_all("link:mic", payload);
    };
    deps.list_links = audio::audio_live_links;
    // The microphone has no mode of its own: it follows link audio's, mix without it.
    deps.follow_mode = [] {
        auto audio = audio::audio_ctl_get();
        return audio && audio::audio_settings_get(*audio).mode == audio::AudioMode::Follow;
    };
    const core::ctx::RuntimeHandle rt = app.runtime();
    deps.later = [rt](std::chrono::milliseconds delay, std::function<void()> job) {
        auto timer = std::make_shared<boost::asio::steady_timer>(rt.io(), delay);
        timer->async_wait([timer, rt, job = std::move(job)](const boost::system::error_code& ec) mutable {
            if (!ec) rt.blocking().post(std::move(job));
        });
    };
    deps.note_failure = [](std::int64_t device, const cr::Cap& cap) {
        cr::caps_note_feature_failure(cr::FeatureFailure{device, cap, true, cr::CapKey::MicVirtual});
    };
    deps.note_local_failure = [](cr::CapKey feature, const cr::Cap& cap) {
        cr::caps_note_feature_failure(cr::FeatureFailure{std::nullopt, cap, false, feature});
    };
    auto sound = std::make_shared<audio::SoundBackend>();
    sound->folder = folder;
    deps.start_session = [](std::shared_ptr<MicCtl> ctl, std::shared_ptr<ls::LinkHandle> link,
                            std::shared_ptr<audio::SessionHandle> session) {
        mic_target_session_start(std::move(ctl), std::move(link), std::move(session));
    };
    deps.start_serving = [](std::shared_ptr<MicCtl> ctl, MicServeStart start) {
        return mic_serving_task_start(std::move(ctl), std::move(start));
    };
    deps.start_capture = [rt](std::shared_ptr<MicCtl> ctl) {
        rt.blocking().post([ctl = std::move(ctl)] { mic_capture_task(*ctl); });
    };
    deps.capture_open = [sound](std::shared_ptr<media::audio::FrameQueue> frames) {
        // Never the virtual microphone of this device: the peer's voice must not go back out.
        media::audio::MicSourcePick pick{vmic_is_ours, vmic_replaced_default};
        return mic_capture_start(sound->devices(), std::move(frames), std::move(pick));
    };
    deps.vmic_new = [sound, folder]() -> std::shared_ptr<MicOutput> {
        auto devices = sound->devices();
        auto routing = sound->routing();
        if (!devices || !routing) return nullptr;
        return std::make_shared<VirtualMic>(folder, std::move(devices), std::move(routing));
    };
    mic_ctl_install(mic_settings_load(std::move(deps)));
    auto audio_stop = std::move(app.exit_hooks().audio_stop);
    app.exit_hooks().audio_stop = [audio_stop] {
        if (audio_stop) audio_stop();
        if (auto m = mic_ctl_get()) mic_stop_all(*m, 0);
    };
}

}  // namespace velorn::app::link::mic
