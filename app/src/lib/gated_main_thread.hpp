#pragma once
// The GTK thread as the application's features reach it. Work posted here holds the application (by
// reference, most of it) and may still wait in the loop when the application stops. The stop closes
// this: the work still waiting goes unrun there and then (a completion it would have set reports it
// dropped, so a command that waits for it ends), and work posted later never runs; a window it would
// open never opens.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/include/app_loop.hpp"

namespace velorn::app::lib {

class GatedMainThread : public shell::MainThread {
  public:
    explicit GatedMainThread(shell::MainThread& loop);
    ~GatedMainThread() override;

    void post(std::function<void()> fn) override;
    bool is_current() const override { return m_loop.is_current(); }
    bool exit_begun() const override { return m_loop.exit_begun(); }
    shell::Waited run_waiting(std::function<void()> fn, std::chrono::milliseconds limit) override;

    // Drops the work still waiting; from now on posted work runs nothing. GTK thread; later calls do
    // nothing more.
    void close();

  private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> waiting;  // mutex; in the order posted
        bool closed = false;                        // mutex
        // Runs the oldest work waiting, if any (the loop holds one run per work posted). GTK thread.
        void run_one();
    };

    shell::MainThread& m_loop;
    std::shared_ptr<Queue> m_queue;  // shared with the loop's runs, which may outlive this
};

}  // namespace velorn::app::lib
