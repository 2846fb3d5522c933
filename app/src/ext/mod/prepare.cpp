#include "app/src/ext/mod/prepare.hpp"

#include <nlohmann/json.hpp>

#include "app/src/ext/mod/manifest_json.hpp"
#include "app/src/ext/mod/verify_package.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/ext/permissions.hpp"

namespace velorn::app::ext {

Result<std::string> ext_prepare_run(ExtState& state, core::net::HttpClient& client, std::string_view id,
                                    std::string_view version, std::string_view app_version) {
    if (!core::ext::ext_id_ok(id) || !core::ext::parse_semver(version))
        return fail(Error::message("geçersiz kimlik/sürüm"));
    const VerifiedPackage verified = VL_TRY(
        ext_verify_local_package(state, client, id, version, {.app_version = app_version, .check_files = true}));
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["manifest"] = manifest_to_json(verified.manifest);
    answer["trust"] = verified.release.trust;
    const core::ext::PermissionMap perms = VL_TRY(core::ext::manifest_parse_permissions(verified.manifest));
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    for (const auto& [key, value] : perms) p[key] = value;
    answer["perms"] = std::move(p);
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velorn::app::ext
