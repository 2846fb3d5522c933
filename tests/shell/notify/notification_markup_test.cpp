// Notifications reach a notification service (python3-dbusmock's template, on a bus of the test's own):
// bodies as plain text, escaped unless the service says it reads no markup and then as they are, and
// still after the service restarted; a service that holds the call is waited for once.
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/src/notification_sender.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_home.hpp"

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

// One bus for the whole program: libnotify and GIO keep their session bus connection process-wide.
class NotificationService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = test::private_bus_missing(); !missing.empty()) GTEST_SKIP() << missing;
        static auto bus = [] {
            auto started = test::start_private_bus();
            // Before anything in this process reaches the session bus.
            if (started) ::setenv("DBUS_SESSION_BUS_ADDRESS", started->address.c_str(), 1);
            return started;
        }();
        ASSERT_TRUE(bus) << bus.error().code;
        address = bus->address;
    }

    // The service, once it holds its name on the bus.
    std::unique_ptr<ChildProcess> start_service() {
        auto service =
            ChildProcess::spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address, "/usr/bin/python3",
                                 "-m", "dbusmock", "--template", "notification_daemon"});
        EXPECT_TRUE(service);
        if (!service) return nullptr;
        auto wait =
            ChildProcess::spawn({"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + address, "/usr/bin/gdbus",
                                 "wait", "--session", "--timeout", "20", "org.freedesktop.Notifications"});
        EXPECT_TRUE(wait);
        if (!wait) return nullptr;
        EXPECT_EQ((*wait)->wait_exit(30s), 0);
        return std::move(*service);
    }

    // Whether the service was called with `text` as a string argument.
    bool received(const std::string& text) {
        const auto calls = gdbus(address, {"org.freedesktop.DBus.Mock.GetCalls"});
        if (!calls) return false;
        GVariant* sent = g_variant_ref_sink(g_variant_new_string(text.c_str()));
        gchar* printed = g_variant_print(sent, FALSE);
        const bool found = calls->find(printed) != std::string::npos;
        g_free(printed);
        g_variant_unref(sent);
        return found;
    }

    // The methods the service was called with since its calls were last cleared, and how often.
    std::map<std::string, int> calls() {
        std::map<std::string, int> seen;
        const auto printed = gdbus(address, {"org.freedesktop.DBus.Mock.GetCalls"});
        if (!printed) return {{"<GetCalls failed>", 0}};
        // Each call prints as (time, 'Method', [arguments]).
        for (auto at = printed->find(", '"); at != std::string::npos; at = printed->find(", '", at + 1)) {
            const auto end = printed->find("', ", at + 3);
            if (end != std::string::npos) ++seen[printed->substr(at + 3, end - at - 3)];
        }
        return seen;
    }

    // Whether the service's name has an owner on the bus.
    bool service_named() {
        auto child =
            ChildProcess::spawn({"/usr/bin/gdbus", "call", "--address", address, "--dest",
                                 "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                                 "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"});
        if (!child) return true;
        const auto line = (*child)->read_line(20s);
        (*child)->wait_exit(20s);
        return !line || *line != "(false,)";
    }

    std::string address;
};

// A service that cannot say whether it reads markup may read it: the body is escaped for it too.
TEST_F(NotificationService, BodiesAreEscapedUnlessTheServiceSaysItReadsNoMarkup) {
    auto service = start_service();
    ASSERT_TRUE(service);
    NotificationSender sender("velorn test", "");

    const std::string body = "Ayşe <a@b> & \"Ali\" sent 3 files";
    const std::string escaped = "Ayşe &lt;a@b&gt; &amp; &quot;Ali&quot; sent 3 files";
    const struct {
        const char* capabilities;
        std::string sent;
    } cases[] = {
        {"ret = ['body', 'body-markup']", escaped},
        {"ret = ['body']", body},
        {"raise dbus.exceptions.DBusException('no answer', name='org.freedesktop.DBus.Error.Failed')", escaped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities);
        ASSERT_TRUE(gdbus(address, {"org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.Notifications",
                                    "GetCapabilities", "", "as", c.capabilities}));
        ASSERT_TRUE(gdbus(address, {"org.freedesktop.DBus.Mock.ClearCalls"}));

        ASSERT_TRUE(sender.show("From <Ayşe>", body));
        // The summary goes as it is; the body as the service should read it.
        EXPECT_TRUE(received("From <Ayşe>"));
        EXPECT_TRUE(received(c.sent));
    }
}

TEST_F(NotificationService, ANotificationAfterTheServiceRestartedArrives) {
    auto service = start_service();
    ASSERT_TRUE(service);
    NotificationSender sender("velorn test", "");
    ASSERT_TRUE(sender.show("first", "before the restart"));
    EXPECT_TRUE(received("before the restart"));

    service->stop();
    ASSERT_TRUE(test::core_task::eventually([&] { return !service_named(); }));
    service = start_service();
    ASSERT_TRUE(service);
    EXPECT_TRUE(sender.show("second", "after the restart"));
    EXPECT_TRUE(received("after the restart"));
}

// A service that holds the call (here until a lock of the test's is let go) fails the notification
// after one wait: nothing is asked of it again (no new connection, no second question or notification).
// Once the service answers again, the next notification arrives.
TEST_F(NotificationService, AServiceThatHoldsTheCallIsWaitedForOnce) {
    auto service = start_service();
    ASSERT_TRUE(service);
    NotificationSender sender("velorn test", "");
    test::TempDir dir;
    const std::string gate = (dir.path() / "gate").string();
    const std::string hold = "import fcntl\nfcntl.flock(open('" + gate + "'), fcntl.LOCK_SH)\n";
    const struct {
        const char* method;
        const char* in;
        const char* out;
        const char* answer;
        int notifies;
    } cases[] = {
        {"Notify", "susssasa{sv}i", "u", "ret = 1", 1},
        {"GetCapabilities", "", "as", "ret = ['body']", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const int lock = ::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        ASSERT_TRUE(gdbus(address, {"org.freedesktop.DBus.Mock.AddMethod", "org.freedesktop.Notifications", c.method,
                                    c.in, c.out, hold + c.answer}));
        ASSERT_TRUE(gdbus(address, {"org.freedesktop.DBus.Mock.ClearCalls"}));

        // It holds the call until the lock goes, so any wait runs out: a short one here.
        sender.set_call_wait(1s);
        EXPECT_FALSE(sender.show("held", "while the service holds it"));
        sender.set_call_wait(0s);
        ::close(lock);  // the service answers what it holds, then the calls below
        const auto asked = calls();
        for (const auto& [method, times] : asked) EXPECT_EQ(times, 1) << method;
        EXPECT_EQ(asked.count("Notify"), static_cast<std::size_t>(c.notifies));

        EXPECT_TRUE(sender.show("after", "once the service answers"));
        EXPECT_TRUE(received("once the service answers"));
    }
}

}  // namespace notification_markup_test
}  // namespace velorn::shell
