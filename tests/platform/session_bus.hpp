#pragma once
// A private D-Bus session bus for this test process, started on first use with dbus-run-session and
// with gnome-keyring's Secret Service on it, unlocked, when the keyring can be started. It has no
// activatable services: nothing serves notifications unless a test starts a server.
//
// The bus stays up until the process ends (GLib keeps its session connection for the whole process):
// the bus reads its standard input from a pipe only this process holds, so it stops when the process
// exits, however it exits.

#include <string>

namespace velorn::test {

struct SessionBus {
    bool up = false;
    bool keyring = false;  // an unlocked keyring serves org.freedesktop.secrets
    std::string why_not;   // why the bus, or the keyring, is missing
};

// Starts the bus on first call and points DBUS_SESSION_BUS_ADDRESS at it. Call before anything in
// the process touches the session bus.
const SessionBus& private_session_bus();

// Waits until `name` has an owner on the session bus; false when it does not within the limit.
bool wait_for_bus_name(const char* name);

}  // namespace velorn::test
