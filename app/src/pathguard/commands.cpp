#include "app/src/pathguard/commands.hpp"

#include "app/src/lib/command_register.hpp"
#include "app/src/pathguard/canonical.hpp"
#include "app/src/pathguard/path_guard.hpp"

namespace velorn::app::pathguard {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

CommandResult fs_release_grants(CommandContext&, const std::optional<std::vector<std::string>>& paths,
                                const std::shared_ptr<PathGuard>& guard) {
    guard->release_grants(paths);
    return Reply();
}

CommandResult fs_grant_download_dir(CommandContext& ctx, const std::string& path,
                                    const std::shared_ptr<PathGuard>& guard) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    auto canonical = weak_canonicalize(path);
    std::error_code ec;
    if (!canonical || !std::filesystem::is_directory(*canonical, ec)) {
        return fail(Error::message(std::string(k_refusal)));
    }
    if (!guard->scope()) return fail(Error::message("fs yok"));
    const auto roots = guard->granted_roots();
    if (std::none_of(roots.begin(), roots.end(), [&](const Path& r) { return path_under(*canonical, r); })) {
        return fail(Error::message(std::string(k_refusal)));
    }
    if (auto allowed = guard->scope()->allow_directory(canonical->string(), true); !allowed) {
        return fail(Error::message(allowed.error()));
    }
    guard->set_download_dir(canonical->string());
    return Reply();
}

}  // namespace

void register_pathguard_commands(lib::CommandTable& t) {
    // Both canonicalise on the file system: kept off the GTK thread.
    lib::add_blocking(t, "fs_release_grants", fs_release_grants,
                      lib::arg<std::optional<std::vector<std::string>>>("paths"),
                      lib::state<PathGuard>("st"));
    lib::add_blocking(t, "fs_grant_download_dir", fs_grant_download_dir, lib::arg<std::string>("path"),
                      lib::state<PathGuard>("st"));
}

}  // namespace velorn::app::pathguard
