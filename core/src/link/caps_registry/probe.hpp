#pragma once
// A capability probe: answers the state of one link feature on this device. Probes are installed
// into the process-wide link state at link start-up and run, in order, whenever this device's
// record is built.

#include <chrono>
#include <memory>

#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"

namespace velorn::core::link::caps_registry {

// What the application hands to every probe untouched (its type is the application's).
using HostContext = std::shared_ptr<void>;

// What every probe of one run is given.
struct ProbeContext {
    PlatformInfo platform;  // this device's, determined for the run
    HostContext env;        // none without an installed host
    // A re-check the user asked for: a probe looks again instead of reusing what it learned before
    // the run started.
    bool fresh = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

class CapProbe {
public:
    virtual ~CapProbe() = default;
    virtual CapKey feature() const = 0;
    // Runs on the thread that builds the record (a blocking-pool thread); may block. An exception is
    // caught by the caller and recorded as unsupported "probe_failed".
    virtual Cap probe(const ProbeContext& context) = 0;
};

}  // namespace velorn::core::link::caps_registry
