#pragma once
// This device's capability record: the platform object read from the system, every installed probe
// run in order, the application version and the check time.

#include <memory>
#include <string>
#include <vector>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/link/caps_registry/caps_record.hpp"
#include "core/src/link/caps_registry/probe.hpp"
#include "core/src/link/session/registry.hpp"
#include "platform/include/system_info.hpp"

namespace velorn::core::link::caps_registry {

// The running kernel's version as major.minor.patch ("6.1.0-18-amd64" -> "6.1.0"); empty when the
// release does not start with a number.
std::string kernel_version_text(std::string_view release);

// The GPU vendor by the PCI vendor ids of the display adapters: NVIDIA first, then AMD, Qualcomm,
// Intel, Apple; none when no adapter is of these.
std::optional<std::string> gpu_vendor_name(const std::vector<std::uint16_t>& vendors);

PlatformInfo platform_describe(const platform::SystemFacts& facts);

// Milliseconds since 1970 by the clock's wall time; 0 before 1970.
std::int64_t unix_now_ms(const Clock& clock);

// Runs the probes in order (an exception in one gives its feature unsupported "probe_failed"; the
// last probe of a feature wins) and assembles the record. `fresh` is handed to every probe.
CapsRecord probe_platform_caps(const std::vector<std::shared_ptr<CapProbe>>& probes, const PlatformInfo& platform,
                               const HostContext& host, std::string app_version, std::int64_t checked_at,
                               bool fresh = false);

// The system facts the records are built from: the application installs its implementation at
// start-up (the first call wins); until then none, and the platform object names only "linux".
void set_system_info(std::shared_ptr<const platform::SystemInfo> info);
std::shared_ptr<const platform::SystemInfo> system_info();

// Builds this device's record now with the state's probes and stores a copy in its cache.
CapsRecord local_platform_info(session::LinkState& state, const HostContext& host,
                               const Clock& clock = SystemClock::instance());

// The capability check as one blocking job on the core runtime's blocking pool: the record of the
// process-wide link state's probes (a fresh run when `fresh`). A join failure means the job itself
// failed.
ctx::Pending<CapsRecord> caps_check_job(HostContext host = nullptr, bool fresh = false);

}  // namespace velorn::core::link::caps_registry
