// The session bus's screen saver (python3-dbusmock on a private bus): each inhibition answers the
// screen saver's cookie and each release gives one back; no screen saver, an error answer and an
// answer that comes too late fail by their kinds.

#include "platform/linux/input/session_screen_saver.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/child_process.hpp"
#include "tests/support/private_bus.hpp"

namespace velorn::test {
namespace session_screen_saver_test {

using namespace std::chrono_literals;

constexpr const char* k_service = "org.freedesktop.ScreenSaver";
constexpr const char* k_path = "/org/freedesktop/ScreenSaver";

bool gdbus_ok(const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--address", address, "--dest", k_service,
                               "--object-path", k_path, "--method"});
    auto child = ChildProcess::spawn(args);
    if (!child) return false;
    while ((*child)->read_line(20s)) {
    }
    const auto status = (*child)->wait_exit(20s);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(SessionScreenSaver, InhibitsAndGivesBackAndFailsByKind) {
    if (const auto missing = private_bus_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto bus = start_private_bus();
    ASSERT_TRUE(bus) << bus.error().code;
    const char* earlier = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string kept = earlier ? earlier : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);

    // Nobody owns the name.
    EXPECT_EQ(platform::SessionScreenSaver().inhibit("test").error().code, "unavailable");

    auto mock = start_bus_mock(*bus, BusRole::Session, k_service, k_path);
    ASSERT_TRUE(mock) << mock.error().text();
    // Cookies 1, 2, ...; a cookie it did not hand out, or gave back already, is an error.
    ASSERT_TRUE(gdbus_ok(bus->address, {"org.freedesktop.DBus.Mock.AddMethod", k_service, "Inhibit", "ss", "u",
                                        "self.n = getattr(self, 'n', 0) + 1\n"
                                        "self.held = getattr(self, 'held', set()) | {self.n}\n"
                                        "ret = dbus.UInt32(self.n)"}));
    ASSERT_TRUE(gdbus_ok(bus->address, {"org.freedesktop.DBus.Mock.AddMethod", k_service, "UnInhibit", "u", "",
                                        "if args[0] not in getattr(self, 'held', set()):\n"
                                        "    raise dbus.exceptions.DBusException('no such cookie', "
                                        "name='org.freedesktop.ScreenSaver.Error.NotInhibited')\n"
                                        "self.held.discard(args[0])"}));

    platform::SessionScreenSaver saver;
    EXPECT_EQ(saver.inhibit("test"), 1u);
    EXPECT_EQ(saver.inhibit("test"), 2u);
    EXPECT_TRUE(saver.uninhibit(1));
    auto again = saver.uninhibit(1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "refused");
    EXPECT_TRUE(saver.uninhibit(2));

    // An answer that comes after the call's time.
    ASSERT_TRUE(gdbus_ok(bus->address, {"org.freedesktop.DBus.Mock.AddMethod", k_service, "Inhibit", "ss", "u",
                                        "time.sleep(3)\nret = dbus.UInt32(9)"}));
    EXPECT_EQ(platform::SessionScreenSaver(300ms).inhibit("test").error().code, "timeout");

    (*mock)->stop();
    if (earlier) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kept.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace session_screen_saver_test
}  // namespace velorn::test
