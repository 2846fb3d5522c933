#include "app/src/transfer/download/resume_decision.hpp"

#include "core/src/transfer/answers.hpp"

namespace velorn::app::transfer::download {

ResumeDecision resume_decision(std::uint64_t offset, long status, const std::optional<std::string>& content_range,
                               const Sidecar& sidecar, const std::optional<std::string>& etag,
                               const std::optional<std::string>& last_modified) {
    if (status == 200 || (offset == 0 && status != 206)) return ResumeDecision::Fresh;
    if (status != 206 || !content_range) return ResumeDecision::Mismatch;
    const auto range = core::transfer::parse_content_range(*content_range);
    if (!range) return ResumeDecision::Mismatch;
    // A part of the file that was not asked for counts only when it is the file's start.
    if (offset == 0) return range->start == 0 ? ResumeDecision::Fresh : ResumeDecision::Mismatch;
    if (range->start != offset) return ResumeDecision::Mismatch;
    if (sidecar.total != 0 && range->total && *range->total != sidecar.total) return ResumeDecision::Mismatch;
    // Tags on both sides decide. Without them, dates on both sides do: a 206 whose date differs from
    // the one the partial file's bytes came with is another version's rest, whatever tag it carries
    // now or lacks now (a server that answers the range ignoring If-Range).
    if (sidecar.etag && etag) return *etag == *sidecar.etag ? ResumeDecision::Append : ResumeDecision::Mismatch;
    if (!sidecar.last_modified || !last_modified) return ResumeDecision::Append;
    return *last_modified == *sidecar.last_modified ? ResumeDecision::Append : ResumeDecision::Mismatch;
}

std::optional<std::string> if_range_value(const Sidecar& sidecar) {
    if (sidecar.etag && !sidecar.etag->starts_with("W/")) return sidecar.etag;
    return sidecar.last_modified;
}

}  // namespace velorn::app::transfer::download
