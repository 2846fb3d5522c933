#pragma once
// The folder of the KVM files: the application's data folder; without one, a private (0700) folder
// made once per process under the temporary folder with an unpredictable name.

#include <filesystem>
#include <optional>

namespace velorn::core::kvm::session {

// Creates the folder with its parents; a failure to create it is left to later reads and writes.
std::filesystem::path kvm_data_dir(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace velorn::core::kvm::session
