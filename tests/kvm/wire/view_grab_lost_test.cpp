// The view's keyboard hold on the real display taken away by another client: from the next key on,
// nothing goes to the peer (the key lands in a local window now), before the controller hears of it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "app/src/kvm/input_wiring.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/x11_hold_window.hpp"

namespace kvm_view_grab_lost_test {
namespace {

using namespace velorn;
namespace ctl = core::kvm::ctl;
namespace in = core::kvm::input;
using test::core_task::eventually;

TEST(KvmViewGrabLost, KeysAfterTheLossStayHere) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    auto shared = std::make_shared<ctl::CtlShared>();
    std::mutex mutex;
    std::vector<in::InputMsg> sent;
    std::atomic<int> lost{0};
    shared->channel = [&](ctl::PlaneCommand c) {
        std::lock_guard lock(mutex);
        if (const auto* b = std::get_if<ctl::PlaneBatch>(&c))
            sent.insert(sent.end(), b->msgs.begin(), b->msgs.end());
        return true;
    };
    {
        std::lock_guard lock(shared->route.mutex);
        shared->route.state.target = 2;
        shared->route.state.view = ctl::view::ViewGeometry{{0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 100, 100}};
    }
    // No controller behind the post: only the sink's own step can stop the forwarding.
    auto capture = app::kvm::kvm_capture_open(ctl::k_capture_full, shared, [&](ctl::KvmEvent e) {
        if (std::holds_alternative<ctl::ev::GrabLost>(e)) lost.fetch_add(1);
        return true;
    });
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_TRUE((*capture)->view_grab(true));
    const auto sent_key = [&](std::uint16_t usage) {
        std::lock_guard lock(mutex);
        return std::any_of(sent.begin(), sent.end(), [&](const in::InputMsg& m) {
            const auto* k = std::get_if<in::Key>(&m);
            return k && k->usage == usage;
        });
    };
    ASSERT_EQ(std::system("xdotool key a"), 0);
    ASSERT_TRUE(eventually([&] { return sent_key(4); })) << "held: the key goes to the peer";

    ASSERT_EQ(test::x11_unmap_keyboard_hold_window(), 1);
    ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
    std::optional<ctl::CtlTime> before;
    {
        std::lock_guard lock(shared->route.mutex);
        before = shared->route.state.last_input;
    }
    ASSERT_EQ(std::system("xdotool key b"), 0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(shared->route.mutex);
        return shared->route.state.last_input != before;
    })) << "the capture saw the key";
    EXPECT_FALSE(sent_key(5)) << "a key typed into a local window reached the peer too";
    std::lock_guard lock(shared->route.mutex);
    EXPECT_FALSE(shared->route.state.view);
    EXPECT_FALSE(shared->route.state.target);
    (*capture)->stop();
}

}  // namespace
}  // namespace kvm_view_grab_lost_test
