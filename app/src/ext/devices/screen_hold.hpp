#pragma once
// One hold of the desktop's screen saver while extension pages keep the screen on, taken and given back
// in order on a thread of its own. A release that comes while the hold is being taken waits for the
// screen saver's answer and then gives its cookie back, so no inhibition outlives the last wake lock.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/base/thread.hpp"
#include "platform/include/screen_saver.hpp"

namespace velorn::app::ext {

class ScreenHold {
  public:
    ScreenHold(std::unique_ptr<platform::ScreenSaver> saver, std::string reason);
    ScreenHold(const ScreenHold&) = delete;
    ScreenHold& operator=(const ScreenHold&) = delete;
    ~ScreenHold();

    // Whether the screen is to stay on; returns at once. A hold the screen saver refused is tried
    // again only after the screen was let go.
    void want(bool on);
    // Gives the hold back (its answer awaited) and ends the thread; later wants change nothing.
    // Idempotent.
    void close();

  private:
    void run();

    std::unique_ptr<platform::ScreenSaver> m_saver;  // used on the thread only
    const std::string m_reason;
    std::mutex m_mutex;  // guards what follows
    std::condition_variable m_changed;
    bool m_want = false;
    std::uint64_t m_asked = 0;  // times the screen was wanted after being let go
    bool m_closing = false;
    NamedThread m_thread;  // from the first want
};

}  // namespace velorn::app::ext
