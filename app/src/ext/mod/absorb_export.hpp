#pragma once
// Taking over an extension's exported data: the export document and every block it lists that is
// not here yet, into ext/absorbed/<extId>. Blocking.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"

namespace velorn::app::ext {

// Bounds of what one call reads into memory (the service's answers are otherwise unlimited).
inline constexpr std::uint64_t k_export_max_bytes = 16ull * 1024 * 1024;
inline constexpr std::uint64_t k_export_block_max_bytes = 64ull * 1024 * 1024;

// Bounds of one export on disk: its distinct blocks and their bytes, kept ones included.
struct AbsorbLimits {
    std::size_t max_blocks = 65536;
    std::uint64_t max_total_bytes = 16 * k_export_block_max_bytes;
};

struct AbsorbError {
    std::string code;  // bad_request, unauthorized, network, export_failed, error
    std::string message;
    // {"code", "message"}
    std::string to_json() const;
};

// The folder's path, or the error record. An export past `limits` fails with export_failed and
// leaves none of the blocks this call wrote, unless the stored export.json lists them.
std::expected<std::string, AbsorbError> ext_absorb_export_run(ExtState& state, core::net::HttpClient& client,
                                                             std::string_view ext_id, const AbsorbLimits& limits = {});

}  // namespace velorn::app::ext
