// The stack's task queues at the ordinary scheduling of the process's threads.

#include <pthread.h>
#include <sched.h>

#include "core/src/link/rtc/internal.hpp"

namespace velorn::core::link::rtc::detail {

namespace {

// The stack's own factory starts each queue's thread under a fixed-priority real-time policy where the
// process may take one (root, a real-time resource limit): the video encoder and decoder queues then
// run ahead of every ordinary thread of the machine, and the sound's device threads and the input
// threads (prefer_current_thread: ordinary threads at nice -10) wait behind each picture's encode and
// decode on a busy machine, where the listener hears a hole. Each queue's first task puts
// its thread back under the ordinary policy, which needs no privilege; where the stack's request was
// refused nothing changes.
class OrdinaryTaskQueueFactory final : public ::webrtc::TaskQueueFactory {
  public:
    std::unique_ptr<::webrtc::TaskQueueBase, ::webrtc::TaskQueueDeleter> CreateTaskQueue(
        absl::string_view name, Priority priority) const override {
        auto queue = m_stack->CreateTaskQueue(name, priority);
        if (!queue) return queue;
        // Awaited, so that a queue handed out never runs a task of the stack's under the other policy.
        ::rtc::Event ordinary;
        queue->PostTask([&ordinary] {
            sched_param param{};
            param.sched_priority = 0;
            (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &param);
            ordinary.Set();
        });
        ordinary.Wait(::rtc::Event::kForever);
        return queue;
    }

  private:
    std::unique_ptr<::webrtc::TaskQueueFactory> m_stack = ::webrtc::CreateDefaultTaskQueueFactory();
};

}  // namespace

std::unique_ptr<::webrtc::TaskQueueFactory> make_task_queue_factory() {
    return std::make_unique<OrdinaryTaskQueueFactory>();
}

}  // namespace velorn::core::link::rtc::detail
