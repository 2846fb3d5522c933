// Downloading a package the catalogue offers, and installing one downloaded and verified in this run.

#include "app/src/lib/command_register.hpp"
#include "app/src/programs/installed/commands.hpp"
#include "app/src/programs/bridge/compat_record.hpp"
#include "app/src/programs/installed/appimage_install.hpp"
#include "app/src/programs/installed/package_download.hpp"
#include "app/src/programs/installed/package_files.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/programs/ui/update_restart.hpp"
#include "app/src/self_update/release.hpp"
#include "core/src/base/log.hpp"

#include <nlohmann/json.hpp>

namespace velorn::app::programs::installed {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;

// The job is made outside a coroutine: g++ 12 miscompiles captures of lambdas made inside them.
boost::asio::awaitable<CommandResult> download(CommandContext& ctx, std::string id, std::string version,
                                               std::string platform, std::string signed_record,
                                               std::string signature) {
    DownloadArgs a{std::move(id), std::move(version), std::move(platform), std::move(signed_record),
                   std::move(signature)};
    return lib::run_blocking([&app = ctx.app(), a = std::move(a)]() -> CommandResult {
        auto r = program_download_run(app, a);
        if (!r) return std::unexpected(r.error());
        return lib::ReplyJson(std::move(*r));
    });
}

inline constexpr log::Target k_log{"app::programs::install"};

// Records an installation in the list; a failure is logged and does not change the installer's result.
void record_install(lib::App& app, const PackageRecord& pkg, const InstalledImage& image) {
    auto& list = programs_list(app);
    auto held = list.lock();
    auto loaded = list.load_locked();
    auto& r = loaded.store.programs[pkg.id];
    // The widget was the store's for the version it replaces: the new version's is asked for again,
    // so an update never names the old version's companion.
    if (r.version != pkg.version) r.widget.reset();
    r.id = pkg.id;
    r.version = pkg.version;
    r.platform = pkg.platform;
    r.launch = LinuxLaunch{image.desktopId};
    // What the signed record's compatibility section says for Linux; what it no longer carries goes.
    auto compat = programs::bridge::program_compat_read(pkg.raw);
    r.processName = compat.processName;
    if (!r.processName && process_name_usable(image.image.filename().string())) r.processName = image.image.filename().string();
    r.ui = std::move(compat.ui);
    r.background = std::move(compat.background);
    r.bridge = std::move(compat.bridge);
    r.appPath = image.image.string();
    r.appSha256 = package_digest(pkg);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(app.clock().wall().time_since_epoch()).count();
    r.installedAt = now < 0 ? 0 : now;
    if (auto saved = list.save_locked(loaded.store); !saved)
        k_log.warn("programs: {} kaydedilemedi: {}", pkg.id, saved.error().text());
}

CommandResult launch_now(lib::App& app, const std::string& path, const InstallOptions& options) {
    auto& state = programs_state(app);
    auto pkg = state.verified(path);
    if (!pkg) return fail(Error::message("Bu dosya bu oturumda doğrulanmadı; yeniden indir"));
    const auto programs = app.dirs().data / "programs";
    if (auto ok = programs_ensure_dir(programs); !ok) return std::unexpected(ok.error());
    const auto installed = programs_list(app).get(pkg->id);
    if (installed && self_update::version_newer(installed->version, pkg->version))
        return fail(Error::message("paket kurulu sürümden eski; kurulmadı"));
    if (options.silent) {
        const auto facts = program_update_facts(installed, pkg->platform);
        if (facts.running) return fail(Error::message("running"));
        if (!facts.silent) return fail(Error::message("not_silent"));
    }
    auto outcome = program_install_run(programs, *pkg, path, options);
    if (!outcome) return std::unexpected(outcome.error());
    const auto& ok = outcome->result["ok"];
    if (!(ok.is_boolean() && !ok.get<bool>()) && outcome->installed) {
        record_install(app, *pkg, *outcome->installed);
        // An update over a version that runs: what the application started runs the new version
        // from now on; the answer says what still runs the old one.
        if (installed) {
            const auto restart = programs::ui::program_restart_after_update(app, pkg->id);
            auto& details = outcome->result["details"];
            details["restarted"] = restart.restarted;
            details["restartNeeded"] = restart.restart_needed;
            if (restart.restart_needed)
                k_log.info("programs: {} {} kuruldu; çalışan eski sürüm yeniden başlatılmalı", pkg->id, pkg->version);
        }
    }
    return lib::ReplyJson(outcome->result);
}

boost::asio::awaitable<CommandResult> launch(CommandContext& ctx, std::string path,
                                             std::optional<std::vector<std::string>> confirm_removals,
                                             std::optional<std::string> remove_old, std::optional<bool> silent) {
    (void)confirm_removals;  // for package managers' removals; an AppImage removes nothing else
    InstallOptions options{silent.value_or(false), std::move(remove_old)};
    return lib::run_blocking([&app = ctx.app(), path = std::move(path), options = std::move(options)]() -> CommandResult {
        return launch_now(app, path, options);
    });
}

}  // namespace

void register_package_commands(lib::CommandTable& t) {
    lib::add_async(t, "program_download", download, arg<std::string>("id"), arg<std::string>("version"),
                   arg<std::string>("platform"), arg<std::string>("signedRecord"), arg<std::string>("signature"));
    lib::add_async(t, "program_launch", launch, arg<std::string>("path"),
                   arg<std::optional<std::vector<std::string>>>("confirmRemovals"),
                   arg<std::optional<std::string>>("removeOld"), arg<std::optional<bool>>("silent"));
}

}  // namespace velorn::app::programs::installed
