#include "app/src/link/link_data_dir.hpp"

#include "app/src/lib/app.hpp"
#include "core/src/fs/private_dir.hpp"

namespace velorn::app::link {

Result<std::filesystem::path> link_data_dir(const lib::App& app) {
    if (!app.dirs().data.empty()) return app.dirs().data;
    return core::fs::private_fallback_dir("velorn-link");
}

}  // namespace velorn::app::link
