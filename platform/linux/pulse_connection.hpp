#pragma once
// The sound server connection shared by the device layer and the routing controls: a threaded main
// loop and its context, and the server's errors in the device layer's texts.

#include <pulse/pulseaudio.h>

#include <memory>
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

}  // namespace velorn::platform
