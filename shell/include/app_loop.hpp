#pragma once
// The event loop as the application sees it: posting work to the GTK thread, exit and restart.

#include <chrono>
#include <functional>
#include <memory>

namespace velorn::shell {

// How a call waiting for the GTK thread ended.
enum class Waited { answered, exiting, timed_out };

class MainThread {
  public:
    MainThread();
    virtual ~MainThread() = default;
    // Runs `fn` on the GTK thread later (also when called from it). Any thread.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool is_current() const = 0;
    // The exit has begun: the GTK thread runs it and serves no more calls posted from other threads.
    // Any thread.
    virtual bool exit_begun() const { return false; }
    // Runs `fn` on the GTK thread and waits at most `limit` for it to end; from another thread.
    // `exiting` at once when the exit has begun, before the call or while it waits: `fn` may then run
    // later or never.
    virtual Waited run_waiting(std::function<void()> fn, std::chrono::milliseconds limit);

  protected:
    // Wakes the calls waiting in the default run_waiting: for an implementation that keeps it, once
    // exit_begun() holds.
    void wake_waiting_calls();

  private:
    struct Waiting;
    std::shared_ptr<Waiting> m_waiting;  // shared with posted calls, which may outlive this
};

class AppControl {
  public:
    virtual ~AppControl() = default;
    // Delivers the exit request to the run-event handler, then ends the loop with `code`. Any thread.
    virtual void request_exit(int code) = 0;
    // Starts a new instance of this executable with the same arguments, then exits. Any thread.
    virtual void restart() = 0;
};

}  // namespace velorn::shell
