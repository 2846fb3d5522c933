#pragma once
// The link data folder: where the link features keep their JSON files (link.json, the grants, the
// indicator's position, the audit log). The application data folder itself, or "velorn-link" in the
// system's temporary folder when the application has none. Not created here.

#include <filesystem>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link {

std::filesystem::path link_data_dir(const lib::App& app);

}  // namespace velorn::app::link
