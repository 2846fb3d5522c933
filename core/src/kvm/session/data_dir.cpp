#include "core/src/kvm/session/data_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace velorn::core::kvm::session {
namespace {

std::filesystem::path private_kvm_dir() {
    static std::once_flag once;
    static std::filesystem::path made;
    std::call_once(once, [] {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "velorn-kvm-XXXXXX").string();
        if (ec) pattern = "/tmp/velorn-kvm-XXXXXX";
        if (const char* dir = ::mkdtemp(pattern.data())) made = dir;
    });
    return made;
}

}  // namespace

std::filesystem::path kvm_data_dir(const std::optional<std::filesystem::path>& app_data_dir) {
    std::filesystem::path dir = app_data_dir && !app_data_dir->empty() ? *app_data_dir : private_kvm_dir();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace velorn::core::kvm::session
