#pragma once
// The thread of one SSH session: runs its jobs one after another, so that the session's connection and
// channels are only ever used by this thread and its commands keep their order. The owner's release
// lets the queued jobs finish, then joins.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <atomic>

#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::core::ssh {

class SessionThread {
  public:
    static Result<std::unique_ptr<SessionThread>> start(std::string name);
    ~SessionThread();
    SessionThread(const SessionThread&) = delete;
    SessionThread& operator=(const SessionThread&) = delete;

    // Runs `job` on the thread after the jobs queued before it; its value arrives as a Pending. A job
    // that throws completes as a failure.
    template <class F, class R = std::invoke_result_t<F&>>
    ctx::Pending<R> run(F job) {
        auto done = std::make_shared<ctx::Completer<R>>();
        auto pending = done->pending();
        post([job = std::move(job), done]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    job();
                    done->set();
                } else {
                    done->set(job());
                }
            } catch (const std::exception& e) {
                done->fail({ctx::JoinError::Kind::Failed, e.what()});
            }
        });
        return pending;
    }

  private:
    struct State {
        std::mutex mutex;  // guards jobs and stopping
        std::condition_variable wake;
        std::deque<std::move_only_function<void()>> jobs;
        bool stopping = false;
        std::atomic<std::thread::id> id{};
    };
    SessionThread() = default;
    void post(std::move_only_function<void()> job);
    static void loop(const std::shared_ptr<State>& state);

    // Shared with the thread, which may outlive this object when released from one of its own jobs.
    std::shared_ptr<State> m_state = std::make_shared<State>();
    NamedThread m_thread;
};

}  // namespace velorn::core::ssh
