#pragma once
// Where the extension system keeps its files. The functions only join path components: ids and
// versions are checked by the callers before they become part of a path.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace velorn::app::ext {

// The "ext" folder of the application's data folder, or the relative "ext" when there is none.
std::filesystem::path ext_data_dir(const std::filesystem::path& app_data_dir);
// ext/u<userId>
std::filesystem::path ext_data_path(const std::filesystem::path& data_dir, std::int64_t user_id);
// ext/pkg/<id>/<version>
std::filesystem::path ext_package_dir(const std::filesystem::path& data_dir, std::string_view id,
                                      std::string_view version);
// ext/pkg/<id>/<version>.release.json
std::filesystem::path ext_release_json_path(const std::filesystem::path& data_dir, std::string_view id,
                                            std::string_view version);

}  // namespace velorn::app::ext
