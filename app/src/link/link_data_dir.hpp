#pragma once
// The link data folder: where the link features keep their JSON files (link.json, the grants, the
// indicator's position, the audit log). The application data folder itself (not created here), or
// when the application has none the core's link fallback folder, the one the core picks too.

#include <filesystem>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link {

Result<std::filesystem::path> link_data_dir(const lib::App& app);

}  // namespace velorn::app::link
