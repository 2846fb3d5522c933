// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/mic/controller.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/link/droid/state.hpp"
#include "app/src/link/media/scenes/apply.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::link::emergency {
namespace {

constexpr log::Target k_log{"app_lib::link::emergency"};
namespace session = core::link::session;
namespace consent = core::link::consent;
// The close code a channel cut by the stop carries to the peer.
constexpr std::uint8_t k_close_emergency = 8;
constexpr std::int64_t k_consent_pause_seconds = 30;

boost::asio::awaitable<void> emergency_close_live(std::shared_ptr<core::link::connect::LiveSession> live) {
    co_await live->close(session::CloseCause::emergency());
}

boost::asio::awaitable<void> emergency_close_link(std::shared_ptr<session::LinkHandle> link) {
    co_await link->close(session::CloseCause::emergency());
}

// Every link session and every other registered link (phone lines), each closed on a task of its own;
// the count of devices cut. Sessions still being set up end too, and the poll does not warm them up again.
std::size_t emergency_close_sessions(lib::App& app) {
    std::vector<std::int64_t> cut;
    if (auto registry = core::link::connect::link_registry()) {
        for (const auto& live : registry->sessions()) {
            if (!live || live->closing()) continue;
            cut.push_back(live->peer_device_id());
            registry->add_no_auto_connect(live->peer_device_id());
            core::ctx::spawn_on(app.runtime(), emergency_close_live(live));
        }
    }
    // The devices first (the walk holds the table's lock), then each one's link.
    std::vector<std::int64_t> others;
    session::session_registry()->for_each_live([&](const session::LinkHandle& link) {
        if (std::find(cut.begin(), cut.end(), link.peer().device_id) == cut.end()) others.push_back(link.peer().device_id);
    });
    for (auto device_id : others) {
        auto link = session::session_registry()->live(device_id);
        if (!link) continue;
        cut.push_back(device_id);
        core::ctx::spawn_on(app.runtime(), emergency_close_link(std::move(link)));
    }
    return cut.size();
}

void emergency_notify(lib::App& app) {
    const std::string title{lib::ui_text("Vevur Edev durduruldu", "Zuvodo Zudo stopped")};
    const std::string body{lib::ui_text(
        "Bu cihazın tüm uzak bağlantıları kesildi. Bir cihazı kalıcı olarak durdurmak için bu cihazda ona "
        "verdiğin izinleri kapat.",
        "All remote connections to and from this device were cut. To stop a device for good, turn off its "
        "permissions on this device.")};
    if (auto shown = app.notifier().notify(title, body); !shown)
        k_log.info("link acil durdurma: bildirim gösterilemedi");
}

}  // namespace

void link_emergency_stop_all(lib::App& app, std::string_view source) {
    const auto started = std::chrono::steady_clock::now();
    // Link audio: every audio channel closed with the emergency code, the local sound put back (off
    // this thread: the sound server is slow to answer at times).
    if (auto audio = link::audio::audio_ctl_get())
        app.runtime().blocking().post([audio] { link::audio::audio_stop_all(*audio, k_close_emergency); });
    // The microphone: sending and serving end (its channels close with the ordinary code).
    if (auto mic = link::mic::mic_ctl_get())
        app.runtime().blocking().post([mic] { link::mic::mic_stop_all(*mic, 0); });
    // Phone audio is not asked for again until the user turns audio on again.
    if (auto droid = droid::droid_state()) droid::droid_phone_audio_block(*droid);
    // Incoming channels: each consented channel closed on its link, its consent removed either way.
    // The keyboard-and-mouse channel hears the emergency itself, so its session ends as stopped by
    // the user here. A channel opening meanwhile is in this list or refused by the pause.
    const auto consents = consent::consent_pause_and_list(k_consent_pause_seconds, 0);
    for (const auto& entry : consents) {
        // On the session the channel is on: a newer session of the device has channels of its own.
        if (auto link = entry.link.lock()) {
            if (entry.kind == static_cast<std::uint8_t>(session::ChanKind::Input))
                link->close_channel_as(entry.channel, k_close_emergency, session::CloseCause::emergency());
            else
                link->close_channel(entry.channel, k_close_emergency);
        }
        consent::consent_remove(entry.id);
    }
    const std::size_t sessions = emergency_close_sessions(app);
    // The scenes return to scene 1 and hold no device; their input records end.
    link::media::scenes::scenes_emergency_reset(app);

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    k_log.warn("link acil durdurma ({}): {} gelen kanal, {} oturum, {} ms", source, consents.size(), sessions,
               elapsed);

    core::link::audit::AuditRecord record;
    record.at = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               app.clock().wall().time_since_epoch())
                                               .count());
    record.event = source == "indicator" ? "stop" : "emergency";
    record.reason = std::string(source);  // the writer keeps only a short snake_case word
    core::link::audit::audit_link_event(std::move(record));

    if (auto host = core::ctx::core_host()) host->env_indicator_start();
    if (source != "indicator") emergency_notify(app);
}

void emergency_on_kvm_notice(lib::App& app, const std::string& payload_json) {
    const auto payload = parse_json_or_discarded(payload_json);
    if (!payload.is_object()) return;
    const auto code = payload.find("code");
    if (code == payload.end() || !code->is_string() || code->get<std::string>() != "emergency") return;
    link_emergency_stop_all(app, "kvm");
}

}  // namespace velorn::app::link::emergency
