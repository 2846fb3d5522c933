#pragma once
// The scenes' background tasks against the application's stop. A task takes a pass for each stretch
// that reaches the application and ends when it gets none; its waits end at once when the stop
// begins. The stop waits until every pass is back, so no task reaches the application after it.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "core/src/ctx/async_wait.hpp"

namespace velorn::app::link::media::scenes {

class ScenesTasks {
  public:
    class Pass {
      public:
        explicit Pass(ScenesTasks& tasks) : m_tasks(&tasks) {}
        Pass(Pass&& other) noexcept : m_tasks(std::exchange(other.m_tasks, nullptr)) {}
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                release();
                m_tasks = std::exchange(other.m_tasks, nullptr);
            }
            return *this;
        }
        ~Pass() { release(); }

      private:
        void release();

        ScenesTasks* m_tasks;
    };

    // None once the stop began.
    std::optional<Pass> enter();
    bool stopped() const;
    // Waits `d`; returns early when the stop begins.
    boost::asio::awaitable<void> nap(std::chrono::milliseconds d);
    // Refuses passes from now on, ends the waits (`wake` ends those of other signals) and blocks
    // until every pass is back. Any thread but one that holds a pass.
    void stop(const std::function<void()>& wake = {});
    // Open again (a new start of the scenes).
    void reopen();

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_returned;
    std::size_t m_passes = 0;
    bool m_stopped = false;
    core::ctx::WakeSignal m_stopping;
};

ScenesTasks& scenes_tasks();

}  // namespace velorn::app::link::media::scenes
