#pragma once
// The sound server connection shared by the device layer and the routing controls: a threaded main
// loop and its context, and the server's errors in the device layer's texts.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::platform {

Error pulse_device_error(const char* code, std::string text);
Error pulse_error(int err);

// One connection; shared by its users so that a stream outlives a reconnect of its devices object.
struct PulseConnection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;
    // The server's change events seen on this connection (devices, streams, modules, defaults);
    // changed on the loop thread, read with the loop locked.
    std::uint64_t events = 0;
    // Its loop thread asked for the schedule of the threads sound streams need (changed with the loop
    // locked).
    bool preferred = false;
    ~PulseConnection();
    bool ready();
};

void pulse_signal_loop(pa_threaded_mainloop* loop);
Result<std::shared_ptr<PulseConnection>> pulse_connect(const std::string& client_name);
// With the loop locked: the loop thread, which runs the callbacks of the connection's streams, takes the
// schedule of the threads that must not wait behind the machine's other work (prefer_current_thread),
// once per connection. A stream buffers only a few milliseconds: a callback that waits longer for a
// processor leaves the server without sound to play, and the listener hears a hole.
void pulse_prefer_loop_thread(PulseConnection& c);
// Waits, with the loop locked, until the operation is done (or the connection died).
bool pulse_wait_op(PulseConnection& c, pa_operation* op);
// With the loop unlocked: calls `done` now and again after each change event of the server on this
// connection until it holds, for at most `within`; answers whether it held. A server carries out some
// accepted changes later (through its session manager), and each client sees them when its own events
// arrive: this waits for the change to stand as this connection sees it.
bool pulse_wait_until(PulseConnection& c, std::chrono::milliseconds within, const std::function<bool()>& done);

// The live connection of one client, reconnecting once the server went away and came back.
class PulseLink {
public:
    // Connects at once, so that an unreachable server fails the opening call.
    static Result<PulseLink> open(std::string client_name);
    PulseLink(PulseLink&& o) noexcept : m_name(std::move(o.m_name)), m_conn(std::move(o.m_conn)) {}
    Result<std::shared_ptr<PulseConnection>> get();
    // Replaces the connection by a new one (streams keep the old one while they live).
    Result<std::shared_ptr<PulseConnection>> renew();
    const std::string& name() const { return m_name; }

private:
    PulseLink(std::string name, std::shared_ptr<PulseConnection> conn) : m_name(std::move(name)), m_conn(std::move(conn)) {}
    std::string m_name;
    std::mutex m_mutex;
    std::shared_ptr<PulseConnection> m_conn;
};

// pulse_wait_until on the link's connection. A connection that has not seen the change after a few
// seconds is replaced and the rest of the time spent on the new one: PipeWire's Pulse server can leave
// one client's view of the defaults behind for good (it never hears of a change every new client
// sees), while a new connection reads the server's state afresh.
bool pulse_link_wait_until(PulseLink& link, std::chrono::milliseconds within, const std::function<bool()>& done);

}  // namespace velorn::platform
