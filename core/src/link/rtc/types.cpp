#include "core/src/link/rtc/types.hpp"

namespace velorn::core::link::rtc {

std::string_view conn_state_name(ConnState state) {
    switch (state) {
        case ConnState::New:
            return "new";
        case ConnState::Connecting:
            return "connecting";
        case ConnState::Connected:
            return "connected";
        case ConnState::Disconnected:
            return "disconnected";
        case ConnState::Failed:
            return "failed";
        case ConnState::Closed:
            return "closed";
    }
    return "unknown";
}

std::string_view candidate_type_name(CandidateType type) {
    switch (type) {
        case CandidateType::Host:
            return "host";
        case CandidateType::Srflx:
            return "srflx";
        case CandidateType::Prflx:
            return "prflx";
        case CandidateType::Relay:
            return "relay";
    }
    return "unknown";
}

}  // namespace velorn::core::link::rtc
