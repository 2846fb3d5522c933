#include "app/src/link/link_data_dir.hpp"

#include "app/src/lib/app.hpp"
#include "core/src/link/start/link_core_start.hpp"

namespace velorn::app::link {

Result<std::filesystem::path> link_data_dir(const lib::App& app) {
    if (!app.dirs().data.empty()) return app.dirs().data;
    return core::link::start::link_fallback_folder();
}

}  // namespace velorn::app::link
