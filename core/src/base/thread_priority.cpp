#include "core/src/base/thread_priority.hpp"

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/src/base/log.hpp"

namespace velorn {
namespace {

inline constexpr log::Target k_priority_log{"core::base::thread_priority"};

std::atomic<ThreadNiceBroker> g_broker{nullptr};
std::atomic_flag g_logged;

// The kernel's sched_attr (sched_setattr(2)); glibc 2.36 has no wrapper.
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;  // SCHED_OTHER: the slice asked for (kernels from 6.12; older ones ignore it)
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};
constexpr std::uint64_t k_flag_reset_on_fork = 0x01;

// The calling thread keeps SCHED_OTHER and its nice value, with reset-on-fork (threads it starts begin
// at nice 0, never below, with the default slice) and the short slice. Needs no privilege.
void short_slice_not_inherited(id_t tid) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    SchedAttr attr;
    attr.policy = SCHED_OTHER;
    attr.flags = k_flag_reset_on_fork;
    attr.nice = nice;
    attr.runtime = k_input_slice_ns;
    if (::syscall(SYS_sched_setattr, tid, &attr, 0U) != 0) {
        // A kernel that refuses the slice still takes reset-on-fork alone.
        attr.runtime = 0;
        (void)::syscall(SYS_sched_setattr, tid, &attr, 0U);
    }
}

}  // namespace

void set_thread_nice_broker(ThreadNiceBroker broker) { g_broker.store(broker); }

bool prefer_current_thread() {
    constexpr int k_input_nice = -10;
    // On Linux the "process" of PRIO_PROCESS is a thread id: only the calling thread changes.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // Before the nice value, so that no thread this one starts can ever inherit it.
    short_slice_not_inherited(tid);
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    if (::setpriority(PRIO_PROCESS, tid, k_input_nice) == 0) return true;
    const auto broker = g_broker.load();
    if (broker == nullptr) return false;
    const bool granted = broker(static_cast<long>(tid), k_input_nice);
    // The service may set the policy again, which drops the slice.
    if (granted) short_slice_not_inherited(tid);
    if (!g_logged.test_and_set()) {
        if (granted) {
            k_priority_log.info("input threads raised through RealtimeKit");
        } else {
            k_priority_log.info("input threads at normal priority");
        }
    }
    return granted;
}

std::optional<ThreadSchedule> thread_schedule(long tid) {
    SchedAttr attr;
    if (::syscall(SYS_sched_getattr, static_cast<pid_t>(tid), &attr, static_cast<unsigned>(sizeof attr), 0U) != 0)
        return std::nullopt;
    return ThreadSchedule{attr.nice, attr.runtime, (attr.flags & k_flag_reset_on_fork) != 0};
}

}  // namespace velorn
