#include "platform/linux/keyring_call_limit.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::platform {
namespace {

constexpr log::Target k_call_log{"platform::keyring"};
// How long a cancelled call may take to end.
constexpr std::chrono::milliseconds k_after_cancel{2'000};

struct CallState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // under mutex
    GCancellable* cancel = g_cancellable_new();
    ~CallState() { g_object_unref(cancel); }
};

}  // namespace

bool keyring_call_bounded(std::function<void(GCancellable*)> body, std::chrono::milliseconds limit) {
    auto state = std::make_shared<CallState>();
    auto thread = NamedThread::spawn("keyring-call", [state, body] {
        body(state->cancel);
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->done_cv.notify_all();
    });
    if (!thread) {  // no thread to spare: the call runs here, unbounded
        body(state->cancel);
        return true;
    }
    std::unique_lock lock(state->mutex);
    bool done = state->done_cv.wait_for(lock, limit, [&] { return state->done; });
    if (!done) {
        g_cancellable_cancel(state->cancel);
        done = state->done_cv.wait_for(lock, k_after_cancel, [&] { return state->done; });
    }
    lock.unlock();
    if (done) {
        thread->join();
    } else {
        k_call_log.warn("keyring: Secret Service {} ms içinde yanıt vermedi; çağrı arkada bırakıldı", limit.count());
        thread->detach();
    }
    return done;
}

}  // namespace velorn::platform
