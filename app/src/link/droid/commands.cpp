// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/droid/commands.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/src/kvm/peer_key_checks.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/audio/controller.hpp"
#include "app/src/link/droid/state.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/link/session/registry.hpp"

namespace velorn::app::link::droid {
namespace {

lib::CommandResult link_droid_status(lib::CommandContext& ctx) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (auto state = droid_state())
        for (const auto& s : droid_statuses(*state)) list.push_back(droid_status_json(s));
    return lib::Reply(list);
}

boost::asio::awaitable<Result<DroidListing>> droid_list_devices() {
    auto client = core::kvm::session::kvm_api_client();
    if (!client) co_return fail(client.error());
    // Loopback phones count only against a configured (local) stand-in of the service.
    const bool test_host = std::getenv("VELORN_SERVICE_URL") != nullptr;
    auto entries = co_await core::kvm::session::kvm_api_list_devices(*client);
    if (!entries) co_return fail(entries.error());
    co_return DroidListing{std::move(*entries), client->device_id, test_host};
}

}  // namespace

void register_droid_commands(lib::CommandTable& table) { lib::add_sync(table, "link_droid_status", link_droid_status); }

void droid_start(const std::shared_ptr<lib::App>& app) {
    if (droid_state()) return;
    std::weak_ptr<lib::App> weak = app;
    DroidEnv env;
    env.list_devices = droid_list_devices;
    env.own_device_id = []() -> Result<std::int64_t> {
        auto client = core::kvm::session::kvm_api_client();
        if (!client) return fail(client.error());
        return client->device_id;
    };
    env.identity_secret = [](std::int64_t own_id) -> Result<core::ctx::Key32> {
        auto host = core::ctx::core_host();
        if (!host) return fail("no_env");
        return host->env_kvm_identity_key(own_id);
    };
    env.key_check = [weak](std::int64_t id, const core::ctx::Key32& key) {
        auto a = weak.lock();
        return a ? kvm::kvm_peer_keys_load(*a, id, key) : core::kvm::session::KeyState::Different;
    };
    env.key_pin = [weak](std::int64_t id, const core::ctx::Key32& key) {
        if (auto a = weak.lock()) kvm::kvm_peer_key_forget(*a, id, key);
    };
    env.notify = [weak](const std::string& title, const std::string& body) {
        if (auto a = weak.lock()) (void)a->notifier().notify(title, body);
    };
    env.emit = [weak](const nlohmann::ordered_json& status) {
        if (auto a = weak.lock()) a->emit_all("link:droid", status);
    };
    // The devices whose sound the audio side takes: a phone among them is dialled for it.
    env.audio_wanted = [] {
        std::set<std::int64_t> wanted;
        auto ctl = audio::audio_ctl_get();
        if (!ctl) return wanted;
        std::set<std::int64_t> seen;  // the first preference of a device counts
        for (const auto& source : audio::audio_settings_get(*ctl).sources)
            if (seen.insert(source.device_id).second && source.enabled) wanted.insert(source.device_id);
        return wanted;
    };
    env.line_up = [rt = app->runtime()] {
        auto ctl = audio::audio_ctl_get();
        if (ctl) rt.blocking().post([ctl] { audio::audio_session_run(*ctl); });
    };
    // A running view or a device the scenes hold keeps its phone line.
    env.in_use = [](std::int64_t id) {
        return media::view::view_is_active(id) || media::scenes::scenes_holds_device(id);
    };
    env.registry = core::link::session::session_registry();
    auto state = std::make_shared<DroidState>(app->runtime(), std::move(env));
    droid_state_install(state);
    core::ctx::spawn_on(app->runtime(), droid_loop(state));
}

}  // namespace velorn::app::link::droid
