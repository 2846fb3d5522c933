#pragma once
// Why a peer connection failed, told from its transports' states at the moment it did: the stack
// reports one failed state for both of its layers, and a connection whose candidate checks once
// succeeded can still fail in ICE (every pair stopped answering) as well as in DTLS.

#include "core/src/base/error.hpp"

namespace velorn::core::link::rtc {

struct TransportStates {
    bool ice_failed = false;         // an ICE transport of the connection is failed
    bool dtls_failed = false;        // a DTLS transport of the connection is failed
    bool ice_was_connected = false;  // ICE had a working pair before
    bool was_connected = false;      // the connection was up (ICE and DTLS) before
};

// "dtls_failed" when DTLS failed (during its handshake, or on a connection that was up), else
// "ice_failed" when ICE did (no pair ever worked, or the pairs stopped answering), else
// "rtc_failed": neither layer says it failed.
Error connection_failure(const TransportStates& states);

}  // namespace velorn::core::link::rtc
