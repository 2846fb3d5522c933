#include "tests/support/private_bus.hpp"
#include "tests/support/python_modules.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace velorn::test {

std::string private_bus_missing() {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gdbus"})
        if (::access(tool, X_OK) != 0) return std::string("needs ") + tool;
    if (!python_has({"dbusmock"})) return "needs python3-dbusmock";
    return {};
}

Result<PrivateBus> start_private_bus() {
    auto daemon = ChildProcess::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    if (!daemon) return fail(daemon.error());
    auto address = (*daemon)->read_line(std::chrono::seconds(20));
    if (!address) return fail(address.error());
    return PrivateBus{std::move(*daemon), std::move(*address)};
}

Result<std::unique_ptr<ChildProcess>> start_bus_mock(const PrivateBus& bus, BusRole role, const std::string& name,
                                                     const std::string& path) {
    const bool system = role == BusRole::System;
    const std::string env = std::string(system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + bus.address;
    const std::string which = system ? "--system" : "--session";
    auto mock = ChildProcess::spawn({"/usr/bin/env", env, "/usr/bin/python3", "-m", "dbusmock", which, name, path, name});
    if (!mock) return fail(mock.error());
    auto wait = ChildProcess::spawn({"/usr/bin/env", env, "/usr/bin/gdbus", "wait", which, "--timeout", "20", name});
    if (!wait) return fail(wait.error());
    const auto status = (*wait)->wait_exit(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return fail("bus_mock", name + " never held its name on the bus");
    return std::move(*mock);
}

}  // namespace velorn::test
