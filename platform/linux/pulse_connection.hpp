#pragma once
// The sound server connection shared by the device layer and the routing controls: a threaded main
// loop and its context, and the server's errors in the device layer's texts.

#include <pulse/pulseaudio.h>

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
    ~PulseConnection();
    bool ready();
};

void pulse_signal_loop(pa_threaded_mainloop* loop);
Result<std::shared_ptr<PulseConnection>> pulse_connect(const std::string& client_name);
// Waits, with the loop locked, until the operation is done (or the connection died).
bool pulse_wait_op(PulseConnection& c, pa_operation* op);

// The live connection of one client, reconnecting once the server went away and came back.
class PulseLink {
public:
    // Connects at once, so that an unreachable server fails the opening call.
    static Result<PulseLink> open(std::string client_name);
    PulseLink(PulseLink&& o) noexcept : m_name(std::move(o.m_name)), m_conn(std::move(o.m_conn)) {}
    Result<std::shared_ptr<PulseConnection>> get();
    const std::string& name() const { return m_name; }

private:
    PulseLink(std::string name, std::shared_ptr<PulseConnection> conn) : m_name(std::move(name)), m_conn(std::move(conn)) {}
    std::string m_name;
    std::mutex m_mutex;
    std::shared_ptr<PulseConnection> m_conn;
};

}  // namespace velorn::platform
