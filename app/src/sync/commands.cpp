#include "app/src/sync/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/auth_token/user_change.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/sync/pick_folder.hpp"
#include "app/src/sync/record_args.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/sync/config_store.hpp"
#include "core/src/sync/device/bind_user.hpp"
#include "core/src/sync/device/command_error.hpp"
#include "core/src/sync/device/control.hpp"
#include "core/src/sync/device/device_settings.hpp"
#include "core/src/sync/device/fingerprint.hpp"
#include "core/src/sync/device/mirror_root.hpp"
#include "core/src/sync/device/registration.hpp"
#include "core/src/sync/device/roots_mirrors.hpp"
#include "core/src/sync/device/secure_roots.hpp"
#include "core/src/sync/device/start.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/device/version_list.hpp"

namespace velorn::app::sync {
namespace {

namespace dev = core::sync::device;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using Feature = std::shared_ptr<SyncFeature>;
using Task = boost::asio::awaitable<CommandResult>;
using Opt = std::optional<std::string>;

const auto st = lib::state<SyncFeature>("st");

// Runs `job` (disk and network) on the blocking pool and answers with its result.
Task off_thread(std::move_only_function<CommandResult()> job) { return lib::run_blocking(std::move(job)); }

// The value turned into the answer, or the error as it is (g++ 12's expected has no transform).
template <class T, class F>
CommandResult reply_of(Result<T> result, F to_reply) {
    if (!result) return std::unexpected(std::move(result.error()));
    return to_reply(std::move(*result));
}

Reply json_text(std::string text) { return Reply::raw(std::move(text)); }

// `task`, then, when it succeeded, the application's notice that the service credentials changed.
Task signing_in(CommandContext& ctx, Task task) {
    auto hook = ctx.app().feature_hooks().service_access_changed;
    auto result = co_await std::move(task);
    if (result && hook) hook();
    co_return result;
}
Reply path_text(const std::filesystem::path& p) { return Reply(lib::ReplyJson(p.string())); }

Task sync_register(CommandContext& ctx, Feature f, std::string token, std::string api, std::string name,
                   std::string platform, std::optional<std::int64_t> replace, RootsArg roots, Opt mirror_root,
                   Opt email_code) {
    // Counted as the token is given: a sign-out before the job runs keeps it out of the record.
    dev::RegisterArgs args{
        std::move(token), std::move(api),        std::move(name),        std::move(platform),
        replace,          std::move(roots.list), std::move(mirror_root), std::move(email_code),
        dev::sign_out_count(f->state())};
    auto job = [f, args = std::move(args)]() -> CommandResult {
        return reply_of(dev::sync_register(f->env(), args), json_text);
    };
    return signing_in(ctx, off_thread(std::move(job)));
}

Task sync_rekey(CommandContext& ctx, Feature f, std::string token, std::string api, std::int64_t device_id,
                Opt code) {
    const auto sign_outs = dev::sign_out_count(f->state());
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_rekey(f->env(), token, api, device_id, code, sign_outs), json_text);
    };
    return signing_in(ctx, off_thread(std::move(job)));
}

Task sync_resume(CommandContext& ctx, Feature f, std::string token, std::string api) {
    const auto sign_outs = dev::sign_out_count(f->state());
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_resume(f->env(), token, api, sign_outs),
                        [](const nlohmann::ordered_json& j) { return Reply(j); });
    };
    return signing_in(ctx, off_thread(std::move(job)));
}

Task sync_bind_user(CommandContext& ctx, Feature f, std::string token, std::string api, std::int64_t user_id,
                    std::string username) {
    const auto sign_outs = dev::sign_out_count(f->state());
    auto job = [=, &app = ctx.app()]() -> CommandResult {
        const bool bound = dev::sync_bind_user(f->env(), dev::BindArgs{token, api, user_id, username, sign_outs});
        // The engine may learn of another user before the page's extensions' session does.
        (void)auth_token::user_reported(app, user_id);
        return Reply(lib::ReplyJson(bound));
    };
    return signing_in(ctx, off_thread(std::move(job)));
}

Task sync_start(CommandContext& ctx, Feature f, std::string token, std::string api) {
    const auto sign_outs = dev::sign_out_count(f->state());
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_start(f->env(), token, api, sign_outs), json_text);
    };
    return signing_in(ctx, off_thread(std::move(job)));
}

Task sync_set_mirror_root(CommandContext&, Feature f, Opt root, bool move_existing) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_set_mirror_root(f->env(), root, move_existing),
                        [](const std::string& s) { return Reply(lib::ReplyJson(s)); });
    };
    return off_thread(std::move(job));
}

Task sync_set_roots(CommandContext&, Feature f, RootsArg roots) {
    auto job = [f, roots = std::move(roots)]() -> CommandResult {
        VL_TRY(dev::sync_set_roots(f->env(), roots.list));
        return Reply();
    };
    return off_thread(std::move(job));
}

Task sync_set_mirrors(CommandContext&, Feature f, MirrorsArg mirrors, Opt mirror_root) {
    auto job = [f, mirrors = std::move(mirrors), mirror_root]() -> CommandResult {
        VL_TRY(dev::sync_set_mirrors(f->env(), mirrors.list, mirror_root));
        return Reply();
    };
    return off_thread(std::move(job));
}

Task sync_set_share_mirrors(CommandContext&, Feature f, ShareMirrorsArg mirrors) {
    auto job = [f, mirrors = std::move(mirrors)]() -> CommandResult {
        dev::sync_set_share_mirrors(f->env(), mirrors.list);
        return Reply();
    };
    return off_thread(std::move(job));
}

Reply string_list(const std::vector<std::string>& list) { return Reply(lib::ReplyJson(list)); }

Task sync_reconcile_secure_roots(CommandContext&, Feature f, bool area_gone) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_reconcile_secure_roots(f->env(), area_gone), string_list);
    };
    return off_thread(std::move(job));
}

Task sync_reset_secure_roots(CommandContext&, Feature f, ResetRootsArg roots) {
    auto job = [f, roots = std::move(roots)]() -> CommandResult {
        return string_list(dev::sync_reset_secure_roots(f->env(), roots.list));
    };
    return off_thread(std::move(job));
}

Task sync_download(CommandContext&, Feature f, std::int64_t device_id, std::string path,
                   std::int64_t version_id, std::string hash) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::sync_download(f->env(), dev::DownloadArgs{device_id, path, version_id, hash}),
                        path_text);
    };
    return off_thread(std::move(job));
}

// The versions of a node, for the person to pick the one `sync_download` fetches.
Task sync_versions(CommandContext&, Feature f, std::int64_t node_id) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::node_versions(f->state(), node_id),
                        [](const nlohmann::ordered_json& j) { return Reply(j); });
    };
    return off_thread(std::move(job));
}

dev::SettingsAddress address(std::optional<bool> v2) {
    return v2.value_or(false) ? dev::SettingsAddress::Device : dev::SettingsAddress::Sync;
}

Task device_settings_get(CommandContext&, Feature f, std::optional<bool> v2) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::device_settings_get(f->state(), address(v2)),
                        [](const nlohmann::ordered_json& j) { return Reply(j); });
    };
    return off_thread(std::move(job));
}

Task device_settings_patch(CommandContext&, Feature f, lib::ReplyJson patch, std::optional<bool> v2) {
    auto job = [=]() -> CommandResult {
        return reply_of(dev::device_settings_patch(f->state(), patch, address(v2)),
                        [](const nlohmann::ordered_json& j) { return Reply(j); });
    };
    return off_thread(std::move(job));
}

Task sync_pick_folder(CommandContext& ctx, Feature f, Opt title) {
    if (!ctx.from_main()) co_return fail("forbidden");
    Result<std::optional<std::filesystem::path>> asked = dev::sync_fail("channel closed");
    {
        auto pending = ask_sync_folder(f->dialogs(), title);
        auto answered = co_await core::ctx::async_join(std::move(pending));
        if (answered) asked = std::move(*answered);
    }
    if (!asked) co_return std::unexpected(asked.error());
    if (!*asked) co_return Reply();
    const std::filesystem::path chosen = **asked;
    auto job = [f, chosen]() -> CommandResult {
        return reply_of(remember_picked_folder(f->gate(), f->picked(), chosen), path_text);
    };
    auto checked = co_await off_thread(std::move(job));
    co_return checked;
}

}  // namespace

void register_sync_commands(lib::CommandTable& t) {
    lib::add_async(t, "sync_register", sync_register, st, lib::secret_arg("token"), arg<std::string>("api"),
                   arg<std::string>("name"), arg<std::string>("platform"),
                   arg<std::optional<std::int64_t>>("replaceDeviceId"), arg<RootsArg>("roots"),
                   arg<Opt>("mirrorRoot"), arg<Opt>("emailCode"));
    lib::add_async(t, "sync_rekey", sync_rekey, st, lib::secret_arg("token"), arg<std::string>("api"),
                   arg<std::int64_t>("deviceId"), arg<Opt>("emailCode"));
    lib::add_async(t, "sync_resume", sync_resume, st, lib::secret_arg("token"), arg<std::string>("api"));
    lib::add_async(t, "sync_bind_user", sync_bind_user, st, lib::secret_arg("token"), arg<std::string>("api"),
                   arg<std::int64_t>("userId"), arg<std::string>("username"));
    lib::add_async(t, "sync_start", sync_start, st, lib::secret_arg("token"), arg<std::string>("api"));
    lib::add_async(t, "sync_set_mirror_root", sync_set_mirror_root, st, arg<Opt>("root"),
                   arg<bool>("moveExisting"));
    lib::add_async(t, "sync_set_roots", sync_set_roots, st, arg<RootsArg>("roots"));
    lib::add_async(t, "sync_set_mirrors", sync_set_mirrors, st, arg<MirrorsArg>("mirrors"),
                   arg<Opt>("mirrorRoot"));
    lib::add_async(t, "sync_set_share_mirrors", sync_set_share_mirrors, st, arg<ShareMirrorsArg>("mirrors"));
    lib::add_async(t, "sync_reconcile_secure_roots", sync_reconcile_secure_roots, st, arg<bool>("areaGone"));
    lib::add_async(t, "sync_reset_secure_roots", sync_reset_secure_roots, st, arg<ResetRootsArg>("roots"));
    lib::add_async(t, "sync_download", sync_download, st, arg<std::int64_t>("deviceId"),
                   arg<std::string>("path"), arg<std::int64_t>("versionId"), arg<std::string>("hash"));
    lib::add_async(t, "sync_versions", sync_versions, st, arg<std::int64_t>("nodeId"));
    lib::add_async(t, "device_settings_get", device_settings_get, st, arg<std::optional<bool>>("v2"));
    lib::add_async(t, "device_settings_patch", device_settings_patch, st,
                   arg<nlohmann::ordered_json>("patch"), arg<std::optional<bool>>("v2"));
    lib::add_async(t, "sync_pick_folder", sync_pick_folder, st, arg<Opt>("title"));

    // Plain state commands; those that touch the disk run off the GTK thread.
    lib::add_sync(
        t, "sync_status",
        [](CommandContext&, Feature f) -> CommandResult {
            return json_text(dev::sync_status_json(f->state()));
        },
        st);
    lib::add_blocking(
        t, "sync_config",
        [](CommandContext&, Feature f) -> CommandResult {
            dev::sync_user_key(f->state(), f->data_dir());
            return json_text(dev::sync_config_json(f->state()));
        },
        st);
    lib::add_blocking(
        t, "sync_pause",
        [](CommandContext&, Feature f, bool paused) -> CommandResult {
            dev::sync_set_paused(f->state(), paused);
            return Reply();
        },
        st, arg<bool>("paused"));
    lib::add_sync(
        t, "sync_stop",
        [](CommandContext&, Feature f, Opt reason) -> CommandResult {
            dev::sync_stop_loop(f->state(), reason);
            return Reply();
        },
        st, arg<Opt>("reason"));
    lib::add_sync(
        t, "sync_rescan",
        [](CommandContext&, Feature f) -> CommandResult {
            dev::sync_request_rescan(f->state());
            return Reply();
        },
        st);
    lib::add_sync(
        t, "sync_pull_now",
        [](CommandContext&, Feature f) -> CommandResult {
            dev::sync_pull_now(f->state());
            return Reply();
        },
        st);
    lib::add_sync(
        t, "sync_set_policy",
        [](CommandContext&, Feature f, bool enabled, std::uint32_t kbps) -> CommandResult {
            core::sync::set_sync_policy(f->state(), enabled, kbps);
            return Reply();
        },
        st, arg<bool>("enabled"), arg<std::uint32_t>("bandwidthKbps"));
    lib::add_blocking(
        t, "sync_apply_mirrors",
        [](CommandContext&, Feature f, MirrorsArg mirrors) -> CommandResult {
            dev::sync_user_key(f->state(), f->data_dir());
            return Reply(lib::ReplyJson(dev::apply_server_mirrors(f->state(), mirrors.list)));
        },
        st, arg<MirrorsArg>("mirrors"));
    lib::add_sync(
        t, "sync_conflicts",
        [](CommandContext&, Feature f) -> CommandResult {
            return json_text(dev::sync_conflicts_json(f->state()));
        },
        st);
    lib::add_sync(
        t, "sync_conflict_done",
        [](CommandContext&, Feature f, std::int64_t node) -> CommandResult {
            dev::sync_conflict_clear(f->state(), node);
            return Reply();
        },
        st, arg<std::int64_t>("nodeId"));
    lib::add_blocking(
        t, "sync_unlink",
        [](CommandContext&, Feature f) -> CommandResult {
            dev::sync_user_key(f->state(), f->data_dir());
            dev::sync_unlink_device(f->state());
            return Reply();
        },
        st);
    lib::add_blocking(
        t, "sync_local_path",
        [](CommandContext&, Feature f, std::int64_t device, std::string path) -> CommandResult {
            auto local = dev::sync_local_path_of(f->state(), device, path);
            if (!local) return Reply();
            return path_text(*local);
        },
        st, arg<std::int64_t>("deviceId"), arg<std::string>("path"));
    lib::add_blocking(
        t, "sync_open_device_folder",
        [](CommandContext& ctx, Feature f, std::int64_t device) -> CommandResult {
            dev::sync_user_key(f->state(), f->data_dir());
            auto folder = VL_TRY(dev::sync_device_folder(f->state(), device));
            if (auto opened = ctx.app().opener().open_path(folder.string()); !opened) {
                return dev::sync_fail(opened.error());
            }
            return path_text(folder);
        },
        st, arg<std::int64_t>("deviceId"));
    lib::add_blocking(t, "sync_default_mirror_root", [](CommandContext&) -> CommandResult {
        return Reply(lib::ReplyJson(core::sync::default_sync_folder()));
    });
    lib::add_blocking(t, "sync_fingerprint", [](CommandContext&) -> CommandResult {
        return Reply(lib::ReplyJson(dev::device_fingerprint()));
    });
}

}  // namespace velorn::app::sync
