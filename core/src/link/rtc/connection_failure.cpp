#include "core/src/link/rtc/connection_failure.hpp"

namespace velorn::core::link::rtc {

Error connection_failure(const TransportStates& states) {
    if (states.dtls_failed) {
        return states.was_connected ? Error{"dtls_failed", "DTLS connection failed", {}, 0}
                                    : Error{"dtls_failed", "DTLS handshake failed", {}, 0};
    }
    if (states.ice_failed) {
        return states.ice_was_connected ? Error{"ice_failed", "the candidate pairs stopped answering", {}, 0}
                                        : Error{"ice_failed", "no candidate pair works", {}, 0};
    }
    return Error{"rtc_failed", "the connection failed without a failed transport", {}, 0};
}

}  // namespace velorn::core::link::rtc
