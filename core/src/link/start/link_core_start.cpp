#include "core/src/link/start/link_core_start.hpp"

#include <mutex>

#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/grants_start.hpp"
#include "core/src/link/chan/files/files_channel.hpp"
#include "core/src/link/chan/fs/fs_server.hpp"
#include "core/src/link/consent/consent_revoke.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/settings/link_settings.hpp"

namespace velorn::core::link::start {
namespace {

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;  // guarded by g_mutex

}  // namespace

std::filesystem::path resolve_link_folder() {
    if (ctx::core_host()) {
        if (auto dir = ctx::core_data_dir(); dir && !dir->empty()) return *dir;
        std::error_code ec;
        return std::filesystem::temp_directory_path(ec) / "velorn";
    }
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / "velorn-link";
}

void set_link_data_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    if (!g_folder) g_folder = folder;
}

std::optional<std::filesystem::path> link_data_folder() {
    std::lock_guard lock(g_mutex);
    return g_folder;
}

void link_core_start() {
    const auto folder = resolve_link_folder();
    settings::ensure_link_settings(folder);
    set_link_data_folder(folder);
    service::link_service_start(folder);
    // The capability publisher, the file-channel hooks and the tunnel hooks join here, in this order,
    // as they are built.
    drive::drive_store()->load();
    session::link_context()->register_service(chan::files::files_channel_service());
    session::link_context()->register_service(chan::fs::fs_channel_service());
    chan::fs::fs_install_grant_watch();
    consent::consent_install_handler();
    grants::grants_load(folder);
}

}  // namespace velorn::core::link::start
