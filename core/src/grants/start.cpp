#include "core/src/grants/start.hpp"

#include <mutex>

#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/grants/link.hpp"
#include "core/src/grants/server_sync.hpp"

namespace velorn::core::grants {

bool grants_load(const std::filesystem::path& folder) {
    static std::mutex mutex;  // serialises first calls: only one reads and sets
    std::lock_guard lock(mutex);
    if (grants_store()) return false;
    if (!grants_store_set(grants_read_folder(folder))) return false;
    device_directory().with([](DirectoryData& d) { d.server_status = "unknown"; });
    grants_link_register();
    grants_server_sync_start();
    return true;
}

}  // namespace velorn::core::grants
