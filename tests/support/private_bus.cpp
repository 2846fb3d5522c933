#include "tests/support/private_bus.hpp"
#include "tests/support/python_modules.hpp"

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

}  // namespace velorn::test
