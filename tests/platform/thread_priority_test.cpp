// An input thread's scheduling stays its own: a thread it starts afterwards (as the WebRTC thread starts
// the library's pacer and audio threads) begins at nice 0 with the default slice, whether or not the
// process may lower nice values.

#include "core/src/base/thread_priority.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "tests/support/sys_nice.hpp"

namespace velorn::test {
namespace thread_priority_test {

long own_tid() { return ::syscall(SYS_gettid); }

struct Seen {
    bool dropped = true;
    bool preferred = false;
    std::optional<ThreadSchedule> own, child;
};

TEST(ThreadPriority, ThreadsStartedByAnInputThreadDoNotInheritItsScheduling) {
    std::optional<ThreadSchedule> plain;
    std::thread([&] { plain = thread_schedule(own_tid()); }).join();
    ASSERT_TRUE(plain);
    ASSERT_FALSE(plain->reset_on_fork);
    ASSERT_EQ(plain->nice, 0);
    // A kernel before 6.12 keeps no slice of its own for such threads and reports none.
    const bool slices = plain->slice_ns != 0;

    struct Case {
        const char* name;
        bool drop_sys_nice;
    };
    for (const Case& c : {Case{"as the process may", false}, Case{"without CAP_SYS_NICE", true}}) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::thread([&] {
            if (c.drop_sys_nice) seen.dropped = drop_sys_nice_here();
            seen.preferred = prefer_current_thread();
            seen.own = thread_schedule(own_tid());
            std::thread([&] { seen.child = thread_schedule(own_tid()); }).join();
        }).join();
        ASSERT_TRUE(seen.dropped);
        ASSERT_TRUE(seen.own && seen.child);
        if (c.drop_sys_nice) {
            EXPECT_FALSE(seen.preferred);
        }
        EXPECT_EQ(seen.own->nice, seen.preferred ? -10 : 0);
        EXPECT_TRUE(seen.own->reset_on_fork);
        if (slices) {
            EXPECT_EQ(seen.own->slice_ns, k_input_slice_ns);
        }
        EXPECT_EQ(seen.child->nice, 0);
        EXPECT_FALSE(seen.child->reset_on_fork);
        EXPECT_EQ(seen.child->slice_ns, plain->slice_ns);
    }
}

}  // namespace thread_priority_test
}  // namespace velorn::test
