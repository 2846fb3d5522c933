#pragma once
// Children of ours let go to run on: each is collected once it ends, so none stays a zombie. One
// thread, started with the first, waits on their descriptors; closing ends it and leaves the ones that
// still run uncollected.

#include <mutex>
#include <optional>
#include <vector>

#include "core/src/base/thread.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::programs::ui {

class ChildReaper {
  public:
    ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper();

    // Takes a child of this process; one that already ended is collected at once.
    void hand_over(platform::HeldProcess child);
    void close();

  private:
    void run();

    std::mutex m_mutex;
    std::vector<platform::HeldProcess> m_children;
    bool m_closing = false;
    int m_wake = -1;  // eventfd: a child was handed over, or closing
    std::optional<NamedThread> m_thread;
};

}  // namespace velorn::app::programs::ui
