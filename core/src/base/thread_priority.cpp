#include "core/src/base/thread_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "core/src/base/log.hpp"

namespace velorn {
namespace {

inline constexpr log::Target k_priority_log{"core::base::thread_priority"};

std::atomic<ThreadNiceBroker> g_broker{nullptr};
std::atomic_flag g_logged;

}  // namespace

void set_thread_nice_broker(ThreadNiceBroker broker) { g_broker.store(broker); }

bool prefer_current_thread() {
    constexpr int k_input_nice = -10;
    // On Linux the "process" of PRIO_PROCESS is a thread id: only the calling thread changes.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, k_input_nice) == 0) return true;
    const auto broker = g_broker.load();
    if (broker == nullptr) return false;
    const bool granted = broker(static_cast<long>(tid), k_input_nice);
    if (!g_logged.test_and_set()) {
        if (granted) {
            k_priority_log.info("input threads raised through RealtimeKit");
        } else {
            k_priority_log.info("input threads at normal priority");
        }
    }
    return granted;
}

}  // namespace velorn
