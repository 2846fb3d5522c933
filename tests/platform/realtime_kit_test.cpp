// RealtimeKit on a private system bus (python3-dbusmock): a thread that may not lower its own nice value
// gets -10 (or the service's MinNiceLevel) through it; a refusal, a service that grants nothing below 0
// and no service at all leave the thread as it was; threads it starts then begin at nice 0.

#include "platform/include/realtime_kit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/src/base/thread_priority.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/sys_nice.hpp"

namespace velorn::test {
namespace realtime_kit_test {

using namespace std::chrono_literals;

constexpr const char* k_service = "org.freedesktop.RealtimeKit1";
constexpr const char* k_path = "/org/freedesktop/RealtimeKit1";

// What a thread that asked got: whether prefer_current_thread() said it took effect, its nice after,
// and the nice of a thread it started then.
struct Outcome {
    bool may_lower_itself = false;
    long tid = 0;
    bool preferred = false;
    int nice_after = 0;
    std::uint64_t slice_after = 0;
    int child_nice = 0;
};

Outcome ask_on_a_thread_of_its_own() {
    Outcome out;
    std::thread([&] {
        out.tid = ::syscall(SYS_gettid);
        const auto tid = static_cast<id_t>(out.tid);
        if (!drop_sys_nice_here() || ::setpriority(PRIO_PROCESS, tid, -1) == 0) {
            out.may_lower_itself = true;
            return;
        }
        out.preferred = prefer_current_thread();
        errno = 0;
        out.nice_after = ::getpriority(PRIO_PROCESS, tid);
        if (auto schedule = thread_schedule(out.tid)) out.slice_after = schedule->slice_ns;
        std::thread([&] { out.child_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); })
            .join();
    }).join();
    return out;
}

// Runs gdbus against the private bus; its output when it exits with 0.
std::optional<std::string> gdbus(const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/gdbus", "call", "--address", address, "--dest", k_service,
                               "--object-path", k_path, "--method"});
    auto child = ChildProcess::spawn(args);
    if (!child) return std::nullopt;
    std::string out;
    while (auto line = (*child)->read_line(20s)) out += *line + "\n";
    const auto status = (*child)->wait_exit(20s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return out;
}

TEST(RealtimeKit, LowersTheCallingThreadsNiceWhereItMayNotItselfAndNothingElse) {
    if (const auto missing = private_bus_missing(); !missing.empty()) GTEST_SKIP() << missing;
    auto bus = start_private_bus();
    ASSERT_TRUE(bus) << bus.error().code;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address.c_str(), 1);
    set_thread_nice_broker(&platform::realtime_kit_nice_broker);

    // No service on the bus.
    auto absent = ask_on_a_thread_of_its_own();
    if (absent.may_lower_itself) GTEST_SKIP() << "this thread may lower its nice value without help";
    EXPECT_FALSE(absent.preferred);
    EXPECT_EQ(absent.nice_after, 0);
    EXPECT_EQ(platform::realtime_kit_lower_nice(absent.tid, -10, 1s).error().code, "unavailable");

    auto mock = start_bus_mock(*bus, BusRole::System, k_service, k_path);
    ASSERT_TRUE(mock) << mock.error().text();
    ASSERT_TRUE(gdbus(bus->address, {"org.freedesktop.DBus.Mock.AddProperty", k_service, "MinNiceLevel", "<int32 -15>"}));

    // The mock does what the service does where it may (as root): it sets the thread's policy (which
    // drops a slice asked for) and nice value.
    const std::string grant =
        "import os\nif os.geteuid() == 0:\n"
        "    os.sched_setscheduler(args[0], os.SCHED_OTHER | os.SCHED_RESET_ON_FORK, os.sched_param(0))\n"
        "    os.setpriority(os.PRIO_PROCESS, args[0], args[1])";
    const std::string refuse =
        "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.AccessDenied')";
    const bool mock_may_set = ::geteuid() == 0;
    struct Case {
        const char* name;
        int min_nice;
        const std::string& code;
        int sent;  // the nice value in the call; 0: no call
        bool granted;
    };
    const Case cases[] = {
        {"granted", -15, grant, -10, true},
        {"clamped to MinNiceLevel", -5, grant, -5, true},
        {"refused", -15, refuse, -10, false},
        {"nothing below 0", 0, grant, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gdbus(bus->address, {"org.freedesktop.DBus.Properties.Set", k_service, "MinNiceLevel",
                                     "<int32 " + std::to_string(c.min_nice) + ">"}));
        ASSERT_TRUE(gdbus(bus->address, {"org.freedesktop.DBus.Mock.AddMethod", k_service, "MakeThreadHighPriority",
                                     "ti", "", c.code}));
        ASSERT_TRUE(gdbus(bus->address, {"org.freedesktop.DBus.Mock.ClearCalls"}));
        const auto out = ask_on_a_thread_of_its_own();
        EXPECT_EQ(out.preferred, c.granted);
        EXPECT_EQ(out.nice_after, c.granted && mock_may_set ? c.sent : 0);
        EXPECT_EQ(out.child_nice, 0);
        // A kernel before 6.12 reports no slice.
        if (out.slice_after != 0) {
            EXPECT_EQ(out.slice_after, k_input_slice_ns);
        }
        const auto calls = gdbus(bus->address, {"org.freedesktop.DBus.Mock.GetMethodCalls", "MakeThreadHighPriority"});
        ASSERT_TRUE(calls);
        if (c.sent != 0) {
            const std::string sent = "<uint64 " + std::to_string(out.tid) + ">, <" + std::to_string(c.sent) + ">";
            EXPECT_NE(calls->find(sent), std::string::npos) << *calls;
        } else {
            EXPECT_EQ(calls->find("uint64"), std::string::npos) << *calls;
        }
    }
    set_thread_nice_broker(nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    (*mock)->stop();
}

}  // namespace realtime_kit_test
}  // namespace velorn::test
