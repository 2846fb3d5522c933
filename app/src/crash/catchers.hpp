#pragma once
// The two catchers of fatal failures: native faults (signals) and uncaught C++ exceptions (the
// terminate handler, the program's own fatal errors). Each stores one report of the fixed shape in
// `pending` and passes the failure on to what was installed before it.
//
// The fault handler writes from buffers prepared when the catchers are installed, with plain system
// calls only: no allocation, no lock it could wait on, no logger. A watchdog ends the process when its
// writing stalls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velorn::app::crash {

class CrashMonitor;

// Installs both catchers for `monitor` (which must outlive them or call uninstall_crash_catchers). A
// later call moves them to another monitor. On the setup thread.
void install_crash_catchers(CrashMonitor& monitor);
// Detaches `monitor`: a later fault is only passed on.
void uninstall_crash_catchers(const CrashMonitor& monitor);

// A native report is completed in the crash folder under this prefix, then moved into `pending`.
inline constexpr std::string_view k_native_staging_prefix = ".native-";

// Set by the first native report of the process (and by a report of an uncaught exception, whose
// abort follows): later faults are passed on without a report.
bool native_crash_reported();

// Exposed for tests: the message of a native report.
struct NativeFault {
    std::uint32_t code = 0;
    std::string module;  // "?" when no module holds the address
    std::uintptr_t offset = 0;
    std::uint32_t parameter_count = 0;
    std::uintptr_t parameters[2] = {0, 0};
};
std::string native_crash_message(const NativeFault& fault);
// A stack text over 60,000 bytes cut to its first 60,000 characters.
std::string cut_native_stack(std::string stack);

}  // namespace velorn::app::crash
