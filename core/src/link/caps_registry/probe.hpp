#pragma once
// A capability probe: answers the state of one link feature on this device. Probes are installed
// into the process-wide link state at link start-up and run, in order, whenever this device's
// record is built.

#include <memory>

#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"

namespace velorn::core::link::caps_registry {

// What the application hands to every probe untouched (its type is the application's).
using HostContext = std::shared_ptr<void>;

class CapProbe {
public:
    virtual ~CapProbe() = default;
    virtual CapKey feature() const = 0;
    // Runs on the thread that builds the record (a blocking-pool thread); may block. An exception is
    // caught by the caller and recorded as unsupported "probe_failed".
    virtual Cap probe(const PlatformInfo& platform, const HostContext& host) = 0;
};

}  // namespace velorn::core::link::caps_registry
