#include "app/src/link/link_data_dir.hpp"

#include "app/src/lib/app.hpp"

namespace velorn::app::link {

std::filesystem::path link_data_dir(const lib::App& app) {
    if (!app.dirs().data.empty()) return app.dirs().data;
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec) / "velorn-link";
}

}  // namespace velorn::app::link
