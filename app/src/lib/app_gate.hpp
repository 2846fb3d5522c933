#pragma once
// What work that may outlast the application (a callback of another thread, a task posted to the GTK
// thread, a coroutine that resumes later) reaches it through. The exit closes the gate: later calls
// run nothing, and the close waits for the calls under way, so nothing reaches an application that is
// gone.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace velorn::app::lib {

class App;

class AppGate {
  public:
    explicit AppGate(App& app) : m_app(&app) {}
    AppGate(const AppGate&) = delete;
    AppGate& operator=(const AppGate&) = delete;

    // Runs `fn` with the application while the gate is open; false, without running it, once closed.
    // Any thread.
    template <class F>
    bool with(F&& fn) {
        App* app = enter();
        if (!app) return false;
        const struct Leave {
            AppGate& gate;
            ~Leave() { gate.leave(); }
        } leave{*this};
        std::forward<F>(fn)(*app);
        return true;
    }

    // Closes the gate: later calls run nothing; waits at most `limit` for the calls under way (false
    // when one outlasted it). Not from within a call of the gate.
    bool close(std::chrono::milliseconds limit);

  private:
    App* enter();
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_left;
    App* m_app;           // m_mutex; null once closed
    unsigned m_calls = 0;  // m_mutex; calls under way
};

}  // namespace velorn::app::lib
