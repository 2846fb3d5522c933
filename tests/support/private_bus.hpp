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

}  // namespace velorn::test
