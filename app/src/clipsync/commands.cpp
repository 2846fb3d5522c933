#include "app/src/clipsync/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/base/log.hpp"
#include "core/src/clipsync/settings.hpp"
#include "core/src/link/caps_registry/nudge.hpp"
#include "core/src/sync/device/sync_env.hpp"

namespace velorn::app::clipsync {
namespace {

inline constexpr log::Target k_log{"app::clipsync"};

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using Feature = std::shared_ptr<sync::SyncFeature>;

const auto st = lib::state<sync::SyncFeature>("st");

// The ensure step: a configuration to read and a folder to save into, "nouser" while no user is bound.
void clip_ensure(sync::SyncFeature& f) { core::sync::device::sync_user_key(f.state(), f.data_dir()); }

// Changes the configuration and saves it in one lock section; the saved copy's settings. A failed
// save is logged: the settings stay in force in memory.
nlohmann::ordered_json clip_change(sync::SyncFeature& f, const std::function<void(core::sync::SyncConfig&)>& change) {
    return f.state().with([&](core::sync::SyncRecord& r) {
        change(r.config);
        if (auto saved = f.state().save_config_locked(r); !saved) {
            k_log.warn("pano: ayarlar kaydedilemedi: {}", saved.error().text());
        }
        return core::clipsync::clip_settings_json(r.config);
    });
}

CommandResult clip_settings(CommandContext&, Feature f) {
    clip_ensure(*f);
    return Reply(f->state().with([](core::sync::SyncRecord& r) { return core::clipsync::clip_settings_json(r.config); }));
}

CommandResult clip_set_settings(CommandContext&, Feature f, bool auto_send, std::vector<std::int64_t> from,
                                std::optional<std::uint32_t> max_mb, std::optional<bool> send_text,
                                std::optional<bool> send_image, std::optional<bool> send_file) {
    clip_ensure(*f);
    core::clipsync::ClipSettingsArgs args{auto_send, std::move(from), max_mb, send_text, send_image, send_file};
    return Reply(clip_change(*f, [&](core::sync::SyncConfig& c) { core::clipsync::clip_settings_apply(c, args); }));
}

boost::asio::awaitable<CommandResult> clip_pair(CommandContext&, Feature f, std::int64_t peer, bool on) {
    if (peer < 1) co_return fail("bad_request");
    // Named before the co_await: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    std::move_only_function<CommandResult()> job = [f, peer, on]() -> CommandResult {
        clip_ensure(*f);
        // Read and write in one lock section: two pair changes at once both land.
        return Reply(clip_change(*f, [&](core::sync::SyncConfig& c) { core::clipsync::clip_pair_apply(c, peer, on); }));
    };
    auto blocking = lib::run_blocking(std::move(job));
    auto settings = co_await std::move(blocking);
    if (!settings) co_return settings;
    namespace cr = core::link::caps_registry;
    auto nudge = cr::caps_nudge_request(cr::caps_api_client(), "clip_auto", on ? "on" : "off", peer);
    auto nudged = co_await std::move(nudge);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["settings"] = nlohmann::ordered_json::parse(settings->text());
    answer["peerError"] = nudged ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(nudged.error());
    co_return Reply(answer);
}

}  // namespace

void register_clipsync_commands(lib::CommandTable& t) {
    lib::add_blocking(t, "clip_settings", clip_settings, st);
    lib::add_blocking(t, "clip_set_settings", clip_set_settings, st, arg<bool>("autoSend"),
                  arg<std::vector<std::int64_t>>("autoReceiveFrom"), arg<std::optional<std::uint32_t>>("maxMb"),
                  arg<std::optional<bool>>("sendText"), arg<std::optional<bool>>("sendImage"),
                  arg<std::optional<bool>>("sendFile"));
    lib::add_async(t, "clip_pair", clip_pair, st, arg<std::int64_t>("peer"), arg<bool>("on"));
}

}  // namespace velorn::app::clipsync
