#include "core/src/link/chan/chan_error.hpp"

#include <fmt/format.h>

namespace velorn::core::link::chan {

std::string ChanError::to_text() const {
    switch (kind) {
        case Kind::Closed: return "closed";
        case Kind::Timeout: return "timeout";
        case Kind::TooLarge: return "too_large";
        case Kind::Proto: return "proto:" + detail;
        case Kind::Rejected: return fmt::format("rejected:{}", code);
        case Kind::Cap: return "cap:" + (detail.empty() ? std::string("?") : detail);
        case Kind::Text: return detail;
    }
    return detail;
}

}  // namespace velorn::core::link::chan
