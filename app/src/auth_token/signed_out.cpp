#include "app/src/auth_token/signed_out.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/src/fs/state_file.hpp"

namespace velorn::app::auth_token {

Result<> signed_out_mark(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return fail("not_ready");
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return core::fs::write_json_pretty(data_dir / k_signed_out_file, nlohmann::json{{"signedOut", true}},
                                       core::fs::FileMode::Private);
}

Result<> signed_out_unmark(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return {};
    std::error_code ec;
    std::filesystem::remove(data_dir / k_signed_out_file, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return {};
}

bool signed_out_marked(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(data_dir / k_signed_out_file, ec);
}

}  // namespace velorn::app::auth_token
