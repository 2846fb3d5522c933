#include "app/src/ext/mod/paths.hpp"

#include <string>

namespace velorn::app::ext {

std::filesystem::path ext_data_dir(const std::filesystem::path& app_data_dir) {
    if (app_data_dir.empty()) return "ext";
    return app_data_dir / "ext";
}

std::filesystem::path ext_data_path(const std::filesystem::path& data_dir, std::int64_t user_id) {
    return data_dir / ("u" + std::to_string(user_id));
}

std::filesystem::path ext_package_dir(const std::filesystem::path& data_dir, std::string_view id,
                                      std::string_view version) {
    return data_dir / "pkg" / std::string(id) / std::string(version);
}

std::filesystem::path ext_release_json_path(const std::filesystem::path& data_dir, std::string_view id,
                                            std::string_view version) {
    return data_dir / "pkg" / std::string(id) / (std::string(version) + ".release.json");
}

}  // namespace velorn::app::ext
