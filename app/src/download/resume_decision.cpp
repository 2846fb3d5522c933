#include "app/src/download/resume_decision.hpp"

#include "core/src/transfer/answers.hpp"

namespace velorn::app::download {

ResumeDecision resume_decision(std::uint64_t offset, long status, const std::optional<std::string>& content_range,
                               const Sidecar& sidecar, const std::optional<std::string>& etag,
                               const std::optional<std::string>& last_modified) {
    if (offset == 0 || status == 200) return ResumeDecision::Fresh;
    if (status != 206 || !content_range) return ResumeDecision::Mismatch;
    const auto range = core::transfer::parse_content_range(*content_range);
    if (!range || range->start != offset) return ResumeDecision::Mismatch;
    if (sidecar.total != 0 && range->total && *range->total != sidecar.total) return ResumeDecision::Mismatch;
    if (sidecar.etag) {
        if (!etag) return ResumeDecision::Append;
        return *etag == *sidecar.etag ? ResumeDecision::Append : ResumeDecision::Mismatch;
    }
    if (etag || !sidecar.last_modified || !last_modified) return ResumeDecision::Append;
    return *last_modified == *sidecar.last_modified ? ResumeDecision::Append : ResumeDecision::Mismatch;
}

std::optional<std::string> if_range_value(const Sidecar& sidecar) {
    if (sidecar.etag && !sidecar.etag->starts_with("W/")) return sidecar.etag;
    return sidecar.last_modified;
}

}  // namespace velorn::app::download
