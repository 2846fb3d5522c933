#pragma once
// The application's folders: data, configuration, cache, logs and private runtime files.

#include <filesystem>

#include "platform/include/folders.hpp"

namespace velorn::app::lib {

inline constexpr const char* k_bundle_id = "com.velorn.omnidesk";

struct AppDirs {
    std::filesystem::path data;     // $XDG_DATA_HOME/com.velorn.omnidesk
    std::filesystem::path config;   // $XDG_CONFIG_HOME/com.velorn.omnidesk
    std::filesystem::path cache;    // $XDG_CACHE_HOME/com.velorn.omnidesk
    std::filesystem::path logs;     // $XDG_STATE_HOME/com.velorn.omnidesk/logs
    std::filesystem::path runtime;  // markers and sockets: $XDG_RUNTIME_DIR/com.velorn.omnidesk, else cache/run

    // Folders that cannot be determined fall back to one private (0700, unpredictable name) folder
    // made for this process, never to a shared folder under a fixed name. Creates nothing else.
    static AppDirs resolve(const platform::Folders& folders);
};

// The process's private fallback folder, created 0700 on first use under the temporary folder.
std::filesystem::path private_fallback_dir(const platform::Folders& folders);

}  // namespace velorn::app::lib
