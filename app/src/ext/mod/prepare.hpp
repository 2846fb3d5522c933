#pragma once
// Making one installed version ready to run: its package checked (files included) against its signed
// record, then {manifest, trust, perms} for the front end. Blocking.

#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::ext {

// "geçersiz kimlik/sürüm" before any file or request when the id or version is malformed; else the
// package check's or the permission parsing's text.
Result<std::string> ext_prepare_run(ExtState& state, core::net::HttpClient& client, std::string_view id,
                                    std::string_view version, std::string_view app_version);

}  // namespace velorn::app::ext
