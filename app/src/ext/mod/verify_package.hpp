#pragma once
// The local package check: an installed version is answered from its folder when the folder, its
// stored signed record and its file list agree; otherwise it is fetched again from the service,
// verified and put in place. One check per version at a time. Blocking: run it on the blocking pool.

#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ext/manifest.hpp"
#include "core/src/ext/release.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::ext {

struct VerifiedPackage {
    core::ext::Manifest manifest;
    core::ext::Release release;
};

struct VerifyOptions {
    std::string_view app_version;
    // Compare every file with its recorded digest even when this run already did.
    bool check_files = false;
};

// `id` and `version` must have passed ext_id_ok and parse_semver.
Result<VerifiedPackage> ext_verify_local_package(ExtState& state, core::net::HttpClient& client, std::string_view id,
                                                 std::string_view version, const VerifyOptions& options);

}  // namespace velorn::app::ext
