#pragma once
// The controller's task: one thread that takes posted events in order and the 250 ms and 1 s ticks,
// and runs each handler to completion. Posting never blocks.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/src/base/thread.hpp"
#include "core/src/kvm/ctl/controller.hpp"

namespace velorn::core::kvm::ctl {

class KvmLoop {
  public:
    // `quarter` runs on each 250 ms tick (the indicator's visibility watch); may be empty.
    KvmLoop(std::unique_ptr<KvmController> controller, std::function<void()> quarter = {});
    ~KvmLoop();
    KvmLoop(const KvmLoop&) = delete;
    KvmLoop& operator=(const KvmLoop&) = delete;

    // False once the loop has ended (the event is dropped).
    bool post(KvmEvent event);
    // Posts Shutdown and waits for the thread to end.
    void stop();

  private:
    void run();

    std::unique_ptr<KvmController> m_controller;
    std::function<void()> m_quarter;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<KvmEvent> m_queue;
    bool m_ended = false;
    NamedThread m_thread;
};

}  // namespace velorn::core::kvm::ctl
