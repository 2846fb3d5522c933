// The sound server connection.

#include "platform/linux/audio/pulse_connection.hpp"

#include <pulse/rtclock.h>

#include <algorithm>

#include "core/src/base/thread_priority.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::platform {

Error pulse_device_error(const char* code, std::string text) { return Error{code, {}, std::move(text), 0}; }

// The server's error numbers in the texts users get from the device layer.
Error pulse_error(int err) {
    switch (err) {
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED:
        return pulse_device_error(k_audio_device_gone, k_text_device_gone);
    case PA_ERR_NOTSUPPORTED:
        return pulse_device_error(k_audio_type_unsupported, k_text_type_unsupported);
    case PA_ERR_INVALID:
        return pulse_device_error(k_audio_invalid_argument, k_text_invalid_argument);
    default:
        return pulse_device_error(k_audio_backend, std::string(k_text_backend_prefix) + pa_strerror(err));
    }
}

PulseConnection::~PulseConnection() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
}

bool PulseConnection::ready() {
    pa_threaded_mainloop_lock(loop);
    const bool ok = pa_context_get_state(ctx) == PA_CONTEXT_READY;
    pa_threaded_mainloop_unlock(loop);
    return ok;
}

void pulse_signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

Result<std::shared_ptr<PulseConnection>> pulse_connect(const std::string& client_name) {
    auto conn = std::make_shared<PulseConnection>();
    conn->loop = pa_threaded_mainloop_new();
    if (!conn->loop) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    pa_threaded_mainloop_set_name(conn->loop, "velorn-pulse");
    conn->ctx = pa_context_new(pa_threaded_mainloop_get_api(conn->loop), client_name.c_str());
    if (!conn->ctx) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    pa_context_set_state_callback(
        conn->ctx, [](pa_context*, void* loop) { pulse_signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
        conn->loop);
    if (pa_context_connect(conn->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(pulse_error(pa_context_errno(conn->ctx)));
    if (pa_threaded_mainloop_start(conn->loop) < 0) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
    pa_threaded_mainloop_lock(conn->loop);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(conn->ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            const int err = pa_context_errno(conn->ctx);
            pa_threaded_mainloop_unlock(conn->loop);
            return std::unexpected(pulse_error(err));
        }
        pa_threaded_mainloop_wait(conn->loop);
    }
    // Every change event counts, so that waits for a change to stand wake on it.
    pa_context_set_subscribe_callback(
        conn->ctx,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* p) {
            auto* c = static_cast<PulseConnection*>(p);
            ++c->events;
            pulse_signal_loop(c->loop);
        },
        conn.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                          PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                                          PA_SUBSCRIPTION_MASK_MODULE | PA_SUBSCRIPTION_MASK_SERVER);
    const bool subscribed = pulse_wait_op(
        *conn, pa_context_subscribe(
                   conn->ctx, mask, [](pa_context*, int, void* loop) { pulse_signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
                   conn->loop));
    const int err = pa_context_errno(conn->ctx);
    pa_threaded_mainloop_unlock(conn->loop);
    if (!subscribed) return std::unexpected(pulse_error(err));
    return conn;
}

void pulse_prefer_loop_thread(PulseConnection& c) {
    if (c.preferred) return;
    c.preferred = true;
    pa_mainloop_api_once(pa_threaded_mainloop_get_api(c.loop), [](pa_mainloop_api*, void*) { (void)prefer_current_thread(); },
                         nullptr);
}

bool pulse_wait_op(PulseConnection& c, pa_operation* op) {
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(c.loop);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

namespace {
struct PulseDeadline {
    pa_threaded_mainloop* loop;
    bool passed = false;
};
}  // namespace

bool pulse_wait_until(PulseConnection& c, std::chrono::milliseconds within, const std::function<bool()>& done) {
    PulseDeadline deadline{c.loop};
    pa_threaded_mainloop_lock(c.loop);
    const auto usec = static_cast<pa_usec_t>(std::max<std::int64_t>(0, within.count())) * 1000;
    pa_time_event* timer = pa_context_rttime_new(
        c.ctx, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* p) {
            auto* d = static_cast<PulseDeadline*>(p);
            d->passed = true;
            pulse_signal_loop(d->loop);
        },
        &deadline);
    pa_threaded_mainloop_unlock(c.loop);
    bool held = false;
    for (;;) {
        // The count before the check: an event during it brings another check.
        pa_threaded_mainloop_lock(c.loop);
        const std::uint64_t seen = c.events;
        const bool last = deadline.passed || !timer || !PA_CONTEXT_IS_GOOD(pa_context_get_state(c.ctx));
        pa_threaded_mainloop_unlock(c.loop);
        if (done()) {
            held = true;
            break;
        }
        if (last) break;
        pa_threaded_mainloop_lock(c.loop);
        while (c.events == seen && !deadline.passed && PA_CONTEXT_IS_GOOD(pa_context_get_state(c.ctx)))
            pa_threaded_mainloop_wait(c.loop);
        pa_threaded_mainloop_unlock(c.loop);
    }
    if (timer) {
        pa_threaded_mainloop_lock(c.loop);
        pa_threaded_mainloop_get_api(c.loop)->time_free(timer);
        pa_threaded_mainloop_unlock(c.loop);
    }
    return held;
}

Result<PulseLink> PulseLink::open(std::string client_name) {
    auto conn = VL_TRY(pulse_connect(client_name));
    return PulseLink(std::move(client_name), std::move(conn));
}

Result<std::shared_ptr<PulseConnection>> PulseLink::get() {
    std::lock_guard lock(m_mutex);
    if (!m_conn || !m_conn->ready()) {
        m_conn.reset();
        m_conn = VL_TRY(pulse_connect(m_name));
    }
    return m_conn;
}

Result<std::shared_ptr<PulseConnection>> PulseLink::renew() {
    auto fresh = VL_TRY(pulse_connect(m_name));
    std::lock_guard lock(m_mutex);
    m_conn = std::move(fresh);
    return m_conn;
}

bool pulse_link_wait_until(PulseLink& link, std::chrono::milliseconds within, const std::function<bool()>& done) {
    constexpr std::chrono::milliseconds k_view_behind{3000};
    auto conn = link.get();
    if (!conn) return done();
    const auto first = std::min(within, k_view_behind);
    if (pulse_wait_until(**conn, first, done)) return true;
    if (within <= first) return false;
    auto fresh = link.renew();
    if (!fresh) return done();
    return pulse_wait_until(**fresh, within - first, done);
}

}  // namespace velorn::platform
