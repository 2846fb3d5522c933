#pragma once
// Whether a 2xx answer's body continues the partial file, replaces it, or does not fit it.

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/transfer/download/partial_file.hpp"

namespace velorn::app::transfer::download {

enum class ResumeDecision { Fresh = 0, Append = 1, Mismatch = 2 };

ResumeDecision resume_decision(std::uint64_t offset, long status, const std::optional<std::string>& content_range,
                               const Sidecar& sidecar, const std::optional<std::string>& etag,
                               const std::optional<std::string>& last_modified);

// The If-Range value for a ranged request: a strong stored etag, else the stored Last-Modified.
std::optional<std::string> if_range_value(const Sidecar& sidecar);

}  // namespace velorn::app::transfer::download
