#include "app/src/auth_token/commands.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/commands.hpp"
#include "app/src/auth_token/session_token.hpp"
#include "app/src/auth_token/signed_out.hpp"
#include "app/src/auth_token/user_change.hpp"
#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/transfer/download/feature.hpp"
#include "app/src/git/git_feature.hpp"
#include "app/src/ext/bridge/commands.hpp"
#include "app/src/kvm/control_commands.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/share/host_state.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "app/src/transfer/upload/feature.hpp"
#include "app/src/voice/commands.hpp"
#include "core/src/base/log.hpp"
#include "core/src/link/connect/exit.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/start/lan_start.hpp"
#include "core/src/link/tunnel/port_tunnel.hpp"

namespace velorn::app::auth_token {
namespace {

constexpr log::Target k_log{"app_lib::auth_token"};

using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

// The store of the application's secrets.json behind its gate; without the secret store (no data
// folder) every operation reports it unusable.
SessionTokenStore token_store(lib::App& app) {
    auto secrets = app.states().get<secure::secrets::SecretsState>();
    if (!secrets) return SessionTokenStore(nullptr);
    return SessionTokenStore(
        secrets->entries(),
        [secrets](std::chrono::seconds wait) {
            return secrets->gate().secret_read(secrets->data_dir(), core::secret_store::session_token_locator(),
                                               wait) == core::secret_store::MigrationStatus::Ready;
        },
        // Signing out: a copy the move left in the legacy key store goes now, not at the next start.
        [secrets] {
            secrets->gate().secret_deleted(secrets->data_dir(), core::secret_store::session_token_locator());
        });
}

// The token's operations, one at a time in the order the pages called them: a clear sent after a set
// is applied after it, and a read sees every change asked for before it.
struct TokenLine {
    core::ctx::SerialJobs jobs;
};

core::ctx::SerialJobs& token_line(lib::App& app) {
    if (!app.states().has<TokenLine>()) app.states().manage(std::make_shared<TokenLine>());
    return app.states().get<TokenLine>()->jobs;
}

CommandResult get(CommandContext& ctx) {
    return Reply::secret(auth_token_state_to_json(token_store(ctx.app()).read()));
}

CommandResult set(CommandContext& ctx, std::string token) {
    core::secret_store::SecretText secret(std::move(token));
    core::secret_store::wipe_string(token);
    auto stored = token_store(ctx.app()).store(std::move(secret));
    // A token that was not stored leaves a restart signed out: the mark stays.
    if (stored == "stored")
        if (auto unmarked = signed_out_unmark(ctx.app().dirs().data); !unmarked)
            k_log.warn("oturum kapalı işareti silinemedi: {}", unmarked.error().text());
    core::link::start::link_lan_sign_in();  // a road a sign-out ended comes back with the identity
    share::share_begin_session(ctx.app());
    // Clipboard sync starts again when the page asks for it.
    if (auto clip = ctx.app().states().get<clipsync::ClipSyncFeature>()) clip->sign_in();
    return Reply(lib::ReplyJson(std::move(stored)));
}

// Signing out, or the service ending the session (`ended`: it refused the session token). Either way the
// assistant's jobs (none starts until the token is gone), the user's shares and views, the
// extensions' session with the Secure Area and vault keys the user unlocked, the voice room, clipboard sync
// (its watcher, sends and fetches), the running downloads and the git operations with the user's token, the
// uploads (their copies and resume records go), the KVM sessions, the LAN road (its sessions, allow list
// and identity; kept off across restarts until the next sign-in), the port tunnels (listeners and
// connections), the link sessions with the other devices and the sync engine's copy of the token end with
// it, and copies of an unreadable secret file that were moved aside go, as they may still hold the token
// sealed. A session the service ended keeps the uploads as they are, the paused ones with their copies and
// resume records: the token can no longer drop them at the service, and the user signing in again takes
// them up where they stopped.
CommandResult clear(CommandContext& ctx, std::optional<bool> ended) {
    // First, so a start after a sign-out cut short still finds the user signed out.
    if (auto marked = signed_out_mark(ctx.app().dirs().data); !marked)
        k_log.warn("oturum kapalı işareti yazılamadı: {}", marked.error().text());
    const auto ending = agent::jobs::agent_begin_session_end(ctx.app());
    user_signed_out(ctx.app());
    share::share_end_session(ctx.app());
    // The extensions' session and what the user unlocked, whether or not the page ends them too.
    ext::ext_sign_out(ctx.app());
    if (auto clip = ctx.app().states().get<clipsync::ClipSyncFeature>()) clip->sign_out();
    // The voice room the user was in: the microphone is not sent on for nobody.
    voice::voice_sign_out(ctx.app());
    // The downloads the page started with the user's token end here too (their partial files stay).
    if (auto downloads = ctx.app().states().get<transfer::download::DownloadFeature>()) downloads->sign_out();
    // So do the git operations that carry the user's token (a clone's folder goes as at a cancel).
    if (auto git = ctx.app().states().get<git::GitFeature>()) git->state().cancel_with_token();
    if (auto uploads = ctx.app().states().get<transfer::upload::UploadFeature>(); uploads && !ended.value_or(false)) {
        // The token still works here: the paused uploads are dropped at the service with it.
        const auto current = token_store(ctx.app()).read();
        uploads->sign_out(current.token ? &*current.token : nullptr);
    }
    // The user's sessions with the other devices, over the service's relay and over links: after the
    // uploads' wait, and the LAN road shut before the links close, so no peer dials back in between.
    kvm::kvm_sign_out(ctx.app());
    core::link::start::link_lan_sign_out();
    // The port tunnels to those devices go too: no listener of this user's stays for the next sign-in.
    core::link::tunnel::tunnel_sign_out(*core::link::tunnel::tunnel_state());
    core::link::connect::link_close_all(core::link::connect::link_registry(), std::chrono::seconds(2));
    // The sync engine's copy of the session token goes with it (the device's own credentials stay).
    if (auto feature = ctx.app().states().get<sync::SyncFeature>())
        feature->state().with([](core::sync::SyncRecord& r) {
            r.session_token.assign("");
            ++r.sign_outs;
        });
    const bool removed = token_store(ctx.app()).remove();
    if (auto secrets = ctx.app().states().get<secure::secrets::SecretsState>()) {
        if (auto gone = secrets->store().remove_moved_aside(secrets->file()); !gone) {
            k_log.warn("kenara alınmış sır dosyası silinemedi: {}", gone.error().text());
        }
    }
    return Reply(lib::ReplyJson(removed));
}

}  // namespace

void register_auth_token_commands(lib::CommandTable& table) {
    lib::add_in_line(table, "auth_token_get", token_line, get);
    lib::add_in_line(table, "auth_token_set", token_line, set, lib::secret_arg("token"));
    lib::add_in_line(table, "auth_token_clear", token_line, clear, lib::arg<std::optional<bool>>("ended"));
}

}  // namespace velorn::app::auth_token
