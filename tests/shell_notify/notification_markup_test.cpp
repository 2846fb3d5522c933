// Notification bodies reach a notification service (python3-dbusmock's template, on a bus of the
// test's own) as plain text: escaped where the service reads markup, as they are where it does not.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/src/notification_sender.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/private_bus.hpp"

namespace velorn::shell {
namespace notification_markup_test {

using namespace std::chrono_literals;
using test::ChildProcess;

// gdbus's printed answer, or none when the call failed.
std::optional<std::string> gdbus(const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/usr/bin/gdbus", "call", "--address", address, "--dest", "org.freedesktop.Notifications",
                 "--object-path", "/org/freedesktop/Notifications", "--method"});
    auto child = ChildProcess::spawn(args);
    if (!child) return std::nullopt;
    std::string out;
    while (auto line = (*child)->read_line(20s)) out += *line + "\n";
    const auto status = (*child)->wait_exit(20s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

TEST(NotificationMarkup, BodiesAreEscapedOnlyForAServiceThatReadsMarkup) {
    if (const auto missing = test::private_bus_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto bus = test::start_private_bus();
    ASSERT_TRUE(bus) << bus.error().code;
    // Before anything in this process reaches the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);

    auto mock =
        ChildProcess::spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address, "/usr/bin/python3",
                             "-m", "dbusmock", "--template", "notification_daemon"});
    ASSERT_TRUE(mock);
    auto wait =
        ChildProcess::spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address, "/usr/bin/gdbus",
                             "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"});
    ASSERT_TRUE(wait);
    ASSERT_EQ((*wait)->wait_exit(30s), 0);
    NotificationSender sender("velorn test", "");

    const std::string body = "Ayşe <a@b> & \"Ali\" sent 3 files";
    const struct {
        const char* capabilities;
        std::string sent;
    } cases[] = {
        {"['body', 'body-markup']", "Ayşe &lt;a@b&gt; &amp; &quot;Ali&quot; sent 3 files"},
        {"['body']", body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        ASSERT_TRUE(
            gdbus(bus->address, {"org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.Notifications",
                                 "GetCapabilities", "", "as", std::string("ret = ") + c.capabilities}));
        ASSERT_TRUE(gdbus(bus->address, {"org.freedesktop.DBus.Mock.ClearCalls"}));

        ASSERT_TRUE(sender.show("From <Ayşe>", body));
        const auto calls = gdbus(bus->address, {"org.freedesktop.DBus.Mock.GetCalls"});
        ASSERT_TRUE(calls);
        // The summary goes as it is; the body as the service should read it.
        EXPECT_NE(calls->find("'From <Ayşe>'"), std::string::npos) << *calls;
        GVariant* sent = g_variant_ref_sink(g_variant_new_string(c.sent.c_str()));
        gchar* printed = g_variant_print(sent, FALSE);
        EXPECT_NE(calls->find(printed), std::string::npos) << printed << " in " << *calls;
        g_free(printed);
        g_variant_unref(sent);
    }
}

}  // namespace notification_markup_test
}  // namespace velorn::shell
