#pragma once
// An event loop on one thread (the GTK thread's) that watches sockets for other modules: their replies
// are then read where their requests were made, without waking another thread in between.

#include <functional>
#include <memory>

namespace velorn::platform {

class LoopFdWatch {
  public:
    // Dropping it ends the calls: any thread, also from inside `readable`.
    class Watch {
      public:
        virtual ~Watch() = default;
    };

    virtual ~LoopFdWatch() = default;
    // Whether the calling thread is the one that runs the loop now (never once closed).
    virtual bool is_current() const = 0;
    // Calls `readable` on the loop's thread while `fd` has input, an error or a hang-up, ahead of the
    // loop's ordinary work. Any thread; none once the loop is closed.
    virtual std::unique_ptr<Watch> watch_readable(int fd, std::function<void()> readable) = 0;
    // Before the loop ends: every watch is taken off the loop and its `readable` called once more, on the
    // calling thread, for its owner to see that the loop is closed. Any thread; idempotent.
    virtual void close() = 0;
};

}  // namespace velorn::platform
