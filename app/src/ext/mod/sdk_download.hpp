#pragma once
// Saving the latest developer SDK package to a new file the user chose: the service's SDK record is
// accepted only in canonical form with a valid signature by the built-in key; the package is
// streamed to a part file beside the target, cut off past the record's size, checked against its
// digest, then moved into place without replacing anything. Blocking.

#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::pathguard {
class PathGuard;
}

namespace velorn::app::ext {

inline constexpr std::uint64_t k_sdk_max_bytes = 60ull * 1024 * 1024;

// {"version", "sha256", "size", "path"} as JSON text, or one message text.
Result<std::string> ext_sdk_download_run(ExtState& state, core::net::HttpClient& client, pathguard::PathGuard& guard,
                                         std::string_view dest);

}  // namespace velorn::app::ext
