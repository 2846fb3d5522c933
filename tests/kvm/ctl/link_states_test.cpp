// The shared map of this computer's outgoing control per device: rebuilt whole from the sessions it
// drives and the request table, at every tray refresh and switch.

#include <gtest/gtest.h>

#include <map>

#include "tests/support/ctl_fixture.hpp"

namespace velorn::core::kvm::ctl {
namespace link_states_test {

using namespace std::chrono_literals;
using testing::CtlFixture;
using States = std::map<std::int64_t, std::uint8_t>;

States states(CtlFixture& f) {
    std::lock_guard lock(f.shared->link_states_mutex);
    return f.shared->link_states;
}

TEST(KvmLinkStates, SessionsThisComputerDrivesAndFreshRequestsOnly) {
    CtlFixture f;
    {
        std::lock_guard lock(f.shared->link_states_mutex);
        f.shared->link_states = {{99, 2}};  // left from before: a rebuild does not keep it
    }
    f.open("up", 2, false);   // established and started
    f.open("new", 3, false);  // handed in again while still being set up
    f.coming_up("new");
    EXPECT_EQ(states(f), (States{{2, 2}, {3, 1}}));
    // The switch itself rebuilds the map.
    ASSERT_FALSE(f.ctl->switch_to(5, false, SwitchOrigin::Explicit));
    EXPECT_EQ(states(f), (States{{2, 2}, {3, 1}, {5, 1}}));
    f.open("in", 7, true);  // a peer drives this computer: no candidate
    ASSERT_EQ(f.ctl->sessions().size(), 3U);
    EXPECT_EQ(states(f), (States{{2, 2}, {3, 1}, {5, 1}}));
    // A request counts for 44 s, not 45.
    f.clock.advance(44s);
    EXPECT_FALSE(f.ctl->link_states_rebuild());
    EXPECT_EQ(states(f), (States{{2, 2}, {3, 1}, {5, 1}}));
    f.clock.advance(1s);
    EXPECT_TRUE(f.ctl->link_states_rebuild());
    EXPECT_EQ(states(f), (States{{2, 2}, {3, 1}}));
    // Sessions that end leave with their refresh; the controlled one never came in.
    f.ctl->end_control("up", false, 0, "local_close", false, false);
    f.ctl->end_control("new", false, 0, "local_close", false, false);
    EXPECT_EQ(states(f), States{});
}

TEST(KvmLinkStates, ARequestReportedOrLostToARaceLeavesTheMap) {
    CtlFixture f;
    ASSERT_FALSE(f.ctl->switch_to(4, false, SwitchOrigin::Explicit));
    ASSERT_FALSE(f.ctl->switch_to(6, false, SwitchOrigin::Explicit));
    EXPECT_EQ(states(f), (States{{4, 1}, {6, 1}}));
    f.ctl->handle(ev::ConnectFinished{4, f.connect_tasks[0].request});  // no session came of it
    EXPECT_EQ(states(f), (States{{6, 1}}));
    // Device 6 asks to drive this computer, whose larger id loses the race: its request is withdrawn.
    f.shared->self_device_id = 9;
    EXPECT_FALSE(f.ctl->admit_request(6));
    EXPECT_TRUE(f.ctl->link_states_rebuild());
    EXPECT_EQ(states(f), States{});
}

}  // namespace link_states_test
}  // namespace velorn::core::kvm::ctl
