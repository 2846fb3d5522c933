#pragma once
// A D-Bus bus of the test's own (dbus-daemon), for services mocked with python3-dbusmock.

#include <memory>
#include <string>

#include "core/src/base/error.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test {

// What this machine lacks for such a test (dbus-daemon, gdbus, python3-dbusmock); empty: nothing.
std::string private_bus_missing();

struct PrivateBus {
    std::unique_ptr<ChildProcess> daemon;  // stopped with it
    std::string address;
};

Result<PrivateBus> start_private_bus();

// python3-dbusmock serving `name` at `path` (interface `name` too) on the bus, as the session's or
// the system's bus (which the mock is told through its environment); returned once the name is held.
enum class BusRole { Session, System };
Result<std::unique_ptr<ChildProcess>> start_bus_mock(const PrivateBus& bus, BusRole role, const std::string& name,
                                                     const std::string& path);

}  // namespace velorn::test
