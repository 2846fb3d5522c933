// The input desktop state against a logind of the test's own (python3-dbusmock's template on a private
// bus): a lock reported by logind, a dialog of ours and another user's window in front.

#include "platform/include/input/desktop_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/child_process.hpp"
#include "tests/support/private_bus.hpp"

namespace velorn::test {
namespace desktop_state_test {

using namespace std::chrono_literals;
namespace in = platform::input;

// Runs a command with the private bus as its session bus; true when it exits with 0.
bool on_bus(const std::string& address, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address,
                               "DBUS_SYSTEM_BUS_ADDRESS=" + address});
    auto child = ChildProcess::spawn(argv);
    if (!child) return false;
    const auto status = (*child)->wait_exit(30s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(KvmDesktopState, LogindLockDialogAndAnotherUsersWindow) {
    if (const auto missing = private_bus_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto bus = start_private_bus();
    ASSERT_TRUE(bus) << bus.error().code;
    auto mock = ChildProcess::spawn({"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address,
                                     "/usr/bin/python3", "-m", "dbusmock", "--template", "logind"});
    ASSERT_TRUE(mock);
    ASSERT_TRUE(on_bus(bus->address,
                       {"/usr/bin/gdbus", "wait", "--session", "--timeout", "20", "org.freedesktop.login1"}));
    const auto call = [&](const std::string& path, const std::string& method, std::vector<std::string> args) {
        std::vector<std::string> argv = {
            "/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.login1",
            "--object-path",  path,   "--method",  method};
        argv.insert(argv.end(), args.begin(), args.end());
        return on_bus(bus->address, argv);
    };
    ASSERT_TRUE(call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                     {"c7", "seat0", std::to_string(::getuid()), "tester", "true"}));

    int dialogs = 0;
    bool other_user = false;
    auto state = in::linux_desktop_state(
        {bus->address, bus->address, std::string("c7"), [&] { return dialogs; }, [&] { return other_user; }});
    EXPECT_EQ(state->state(), in::k_desktop_open);
    ASSERT_TRUE(
        call("/org/freedesktop/login1/session/c7", "org.freedesktop.login1.Session.SetLockedHint", {"true"}));
    EXPECT_EQ(state->state(), in::k_desktop_locked);
    dialogs = 1;
    EXPECT_EQ(state->state(), in::k_desktop_locked);  // the lock comes first
    ASSERT_TRUE(call("/org/freedesktop/login1/session/c7", "org.freedesktop.login1.Session.SetLockedHint",
                     {"false"}));
    EXPECT_EQ(state->state(), in::k_desktop_dialog);
    dialogs = 0;
    other_user = true;
    EXPECT_EQ(state->state(), in::k_desktop_other_user);

    // Without a session of this user, and with no bus at all, the desktop counts as open.
    auto unknown =
        in::linux_desktop_state({bus->address, bus->address, std::string("nobody"), nullptr, [] { return false; }});
    EXPECT_EQ(unknown->state(), in::k_desktop_open);
    auto nobus =
        in::linux_desktop_state({std::string("unix:path=/nonexistent"), std::string("unix:path=/nonexistent"),
                                 std::nullopt, nullptr, [] { return false; }});
    EXPECT_EQ(nobus->state(), in::k_desktop_open);
    (*mock)->stop();
}

TEST(KvmDesktopState, TheFocusedWindowOfThisUserIsNotAnotherUsers) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    // Under Xvfb without a window manager there is no _NET_ACTIVE_WINDOW: not another user's.
    EXPECT_FALSE(in::x11_focus_other_user());
}

}  // namespace desktop_state_test
}  // namespace velorn::test
