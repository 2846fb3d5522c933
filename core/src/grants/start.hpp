#pragma once
// Loading the grants once per process and starting what lives with them.

#include <filesystem>

namespace velorn::core::grants {

// Sets the process-wide store from `folder` once, then starts the server synchronisation. A later
// call (another folder included) changes nothing. Answers whether this call loaded the store.
bool grants_load(const std::filesystem::path& folder);

}  // namespace velorn::core::grants
