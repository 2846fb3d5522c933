#include "core/src/link/start/link_core_start.hpp"

#include <mutex>
#include <string_view>

#include "core/src/base/log.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/start.hpp"
#include "core/src/link/chan/files/offer_grant.hpp"
#include "core/src/link/chan/live_open.hpp"
#include "core/src/link/chan/fs/server.hpp"
#include "core/src/link/connect/availability.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/consent/revoke.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/link/drive/drive_store.hpp"
#include "core/src/link/service/link_service.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/settings/link_settings.hpp"
#include "core/src/link/tunnel/grants.hpp"

namespace velorn::core::link::start {
namespace {

inline constexpr log::Target k_log{"core::link::start"};

std::mutex g_mutex;
std::optional<std::filesystem::path> g_folder;  // guarded by g_mutex

constexpr std::string_view k_fallback_name = "velorn-link";
// Where a core host without a data folder kept the link files before.
constexpr std::string_view k_old_host_fallback_name = "velorn";

bool holds_link_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const char* name : {"link.json", "link_grants.json"})
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / name, ec))) return true;
    return false;
}

}  // namespace

Result<std::filesystem::path> link_fallback_folder() {
    namespace fs = ::velorn::core::fs;
    if (auto current = fs::existing_private_fallback_dir(k_fallback_name); current && holds_link_files(*current))
        return *current;
    if (auto old = fs::existing_private_fallback_dir(k_old_host_fallback_name); old && holds_link_files(*old))
        return *old;
    return fs::private_fallback_dir(k_fallback_name);
}

Result<std::filesystem::path> resolve_link_folder() {
    if (ctx::core_host())
        if (auto dir = ctx::core_data_dir(); dir && !dir->empty()) return *dir;
    return link_fallback_folder();
}

void set_link_data_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    if (!g_folder) g_folder = folder;
}

void replace_link_data_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(g_mutex);
    g_folder = folder;
}

std::optional<std::filesystem::path> link_data_folder() {
    std::lock_guard lock(g_mutex);
    return g_folder;
}

void link_core_start() {
    const auto folder = resolve_link_folder();
    if (folder) {
        settings::ensure_link_settings(*folder);
        set_link_data_folder(*folder);
        service::link_service_start(*folder);
    } else {
        k_log.warn("no link data folder: {}", folder.error().text());
    }
    // The session registry of connecting and its poll of the service, once per process.
    if (!connect::link_registry()) {
        connect::link_registry_install(std::make_shared<connect::SessionRegistry>(connect::connect_env_default()));
        ctx::core_spawn(connect::link_availability_task(connect::link_registry()));
    }
    // The channel services were registered by the capability registry; the file channel and the
    // file-system client open their channels on the live links.
    drive::drive_store()->load();
    chan::live_open_install();
    chan::fs::fs_install_grant_watch();
    chan::files::files_install_grant_watch();
    consent::consent_install_handler();
    tunnel::tunnel_services_start(tunnel::tunnel_state());
    if (folder) grants::grants_load(*folder);
}

}  // namespace velorn::core::link::start
