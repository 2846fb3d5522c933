#include "core/src/base/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velorn {

bool prefer_current_thread() {
    constexpr int k_input_nice = -10;
    // On Linux the "process" of PRIO_PROCESS is a thread id: only the calling thread changes.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    return ::setpriority(PRIO_PROCESS, tid, k_input_nice) == 0;
}

}  // namespace velorn
