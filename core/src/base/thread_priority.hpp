#pragma once
// The scheduling of the threads that carry input between devices.

namespace velorn {

// The calling thread at nice -10, so that it does not wait for a processor behind the process's other
// work, where the process may lower a nice value (CAP_SYS_NICE or RLIMIT_NICE); elsewhere nothing
// changes. True when it took effect.
bool prefer_current_thread();

}  // namespace velorn
