#include "shell/include/app_loop.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velorn::shell {

Waited MainThread::run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) {
    if (exit_begun()) return Waited::exiting;
    struct Call {
        std::mutex mutex;
        std::condition_variable wake;
        bool done = false;
    };
    auto call = std::make_shared<Call>();
    post([fn = std::move(fn), call] {
        fn();
        {
            std::lock_guard lock(call->mutex);
            call->done = true;
        }
        call->wake.notify_all();
    });
    std::unique_lock lock(call->mutex);
    return call->wake.wait_for(lock, limit, [&] { return call->done; }) ? Waited::answered : Waited::timed_out;
}

}  // namespace velorn::shell
