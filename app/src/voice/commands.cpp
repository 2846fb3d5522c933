#include "app/src/voice/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/voice/service.hpp"
#include "core/src/base/countdown.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::voice {

namespace {

constexpr log::Target k_log{"app::voice"};

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using lib::ReplyJson;
namespace asio = boost::asio;

CommandResult voice_done(const Result<void>& r) {
    if (!r) return fail(r.error());
    return Reply();
}

asio::awaitable<CommandResult> voice_connect(CommandContext& ctx, std::string host, std::uint16_t port,
                                             std::string api_key, std::string api_secret, std::string user_id,
                                             std::string display_name) {
    auto service = voice_service(ctx.app());
    VoiceConnectArgs args{std::move(host), port, std::move(api_key), std::move(api_secret), std::move(user_id),
                          std::move(display_name)};
    auto session = co_await service->connect(std::move(args));
    if (!session) co_return fail(std::move(session).error());
    co_return Reply(ReplyJson(*session));
}

asio::awaitable<CommandResult> voice_disconnect(CommandContext& ctx) {
    auto service = voice_service(ctx.app());
    co_await service->disconnect();
    co_return Reply();
}

asio::awaitable<CommandResult> voice_join(CommandContext& ctx, std::string room_id,
                                          std::optional<std::string> password,
                                          std::optional<std::uint16_t> max_users) {
    auto service = voice_service(ctx.app());
    auto joined = co_await service->join(std::move(room_id), std::move(password), max_users);
    co_return voice_done(joined);
}

asio::awaitable<CommandResult> voice_leave(CommandContext& ctx) {
    auto service = voice_service(ctx.app());
    auto left = co_await service->leave();
    co_return voice_done(left);
}

asio::awaitable<CommandResult> voice_mute_player(CommandContext& ctx, std::string user_id, bool mute) {
    auto service = voice_service(ctx.app());
    auto sent = co_await service->mute_player(std::move(user_id), mute);
    co_return voice_done(sent);
}

asio::awaitable<CommandResult> voice_set_devices(CommandContext& ctx, std::optional<std::string> input,
                                                 std::optional<std::string> output) {
    auto service = voice_service(ctx.app());
    auto set = co_await service->set_devices(std::move(input), std::move(output));
    co_return voice_done(set);
}

CommandResult voice_set_volume(CommandContext& ctx, std::string user_id, double volume) {
    voice_service(ctx.app())->set_volume(user_id, volume);
    return Reply();
}

CommandResult voice_set_muted(CommandContext& ctx, bool muted) {
    voice_service(ctx.app())->set_muted(muted);
    return Reply();
}

CommandResult voice_set_deafened(CommandContext& ctx, bool deafened) {
    voice_service(ctx.app())->set_deafened(deafened);
    return Reply();
}

CommandResult voice_devices(CommandContext& ctx) {
    const auto list = voice_service(ctx.app())->devices();
    ReplyJson out;
    out["inputs"] = list.inputs;
    out["outputs"] = list.outputs;
    out["default_input"] = list.default_input ? ReplyJson(*list.default_input) : ReplyJson(nullptr);
    out["default_output"] = list.default_output ? ReplyJson(*list.default_output) : ReplyJson(nullptr);
    return Reply(out);
}

}  // namespace

std::shared_ptr<VoiceService> voice_service(lib::App& app) {
    if (auto service = app.states().get<VoiceService>()) return service;
    auto emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
        app.emit(shell::EventTarget::label(lib::k_main_label), event, payload);
    };
    app.states().manage(std::make_shared<VoiceService>(app.runtime(), std::move(emit),
                                                        voice_sound_server("velorn-voice")));
    return app.states().get<VoiceService>();
}

void voice_sign_out(lib::App& app, std::chrono::milliseconds limit) {
    auto service = app.states().get<VoiceService>();
    // A connect under way runs first; this disconnect, queued behind it, ends it too (later, if need be).
    if (!service) return;
    auto ended = std::make_shared<Countdown>(1);
    auto end = [](std::shared_ptr<VoiceService> s) -> asio::awaitable<void> { co_await s->disconnect(); };
    core::ctx::spawn_on(app.runtime(), end(service)).on_ready([ended](const auto&) { ended->done(); });
    if (!ended->wait(limit)) k_log.warn("voice: sign-out: the connection did not end within {} ms", limit.count());
}

void voice_page_loaded(lib::App& app) {
    auto service = app.states().get<VoiceService>();
    if (!service) return;
    auto end = [](std::shared_ptr<VoiceService> s) -> asio::awaitable<void> { co_await s->disconnect(); };
    (void)core::ctx::spawn_on(app.runtime(), end(std::move(service)));  // runs on by itself
}

void register_voice_commands(lib::CommandTable& table) {
    using Text = std::optional<std::string>;
    lib::add_async(table, "voice_connect", voice_connect, arg<std::string>("host"), arg<std::uint16_t>("port"),
                   arg<std::string>("apiKey"), lib::secret_arg("apiSecret"), arg<std::string>("userId"),
                   arg<std::string>("displayName"));
    lib::add_async(table, "voice_disconnect", voice_disconnect);
    lib::add_async(table, "voice_join", voice_join, arg<std::string>("roomId"), arg<Text>("password"),
                   arg<std::optional<std::uint16_t>>("maxUsers"));
    lib::add_async(table, "voice_leave", voice_leave);
    lib::add_async(table, "voice_mute_player", voice_mute_player, arg<std::string>("userId"), arg<bool>("mute"));
    lib::add_async(table, "voice_set_devices", voice_set_devices, arg<Text>("input"), arg<Text>("output"));
    lib::add_sync(table, "voice_set_volume", voice_set_volume, arg<std::string>("userId"), arg<double>("volume"));
    lib::add_sync(table, "voice_set_muted", voice_set_muted, arg<bool>("muted"));
    lib::add_sync(table, "voice_set_deafened", voice_set_deafened, arg<bool>("deafened"));
    lib::add_blocking(table, "voice_devices", voice_devices);
}

}  // namespace velorn::app::voice
