#include "platform/linux/keys/keyring_call_limit.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::platform {
namespace {

constexpr log::Target k_call_log{"platform::keyring"};
// How long a cancelled call may take to end.
constexpr std::chrono::milliseconds k_after_cancel{2'000};

struct KeyringCall {
    std::function<void(GCancellable*)> body;
    GCancellable* cancel = g_cancellable_new();
    bool done = false;  // under the worker's mutex
    ~KeyringCall() { g_object_unref(cancel); }
};

// One long-lived thread makes every call: libsecret keeps its Secret Service object (and the D-Bus
// signals a prompt answers with) tied to the thread that made it first.
struct KeyringWorker {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<KeyringCall>> queue;
    std::shared_ptr<KeyringCall> running;
    bool abandoned = false;  // the running call was given up on: later calls fail at once
    bool started = false;
    NamedThread thread;

    void loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !queue.empty(); });
            running = std::move(queue.front());
            queue.pop_front();
            auto call = running;
            lock.unlock();
            call->body(call->cancel);
            lock.lock();
            call->done = true;
            running.reset();
            abandoned = false;
            changed.notify_all();
        }
    }
};

KeyringWorker& keyring_worker() {
    static auto* w = new KeyringWorker();  // process-wide, never freed: its thread may still wait on D-Bus
    return *w;
}

}  // namespace

void KeyringCallStop::stop() {
    KeyringWorker& w = keyring_worker();
    std::lock_guard lock(w.mutex);
    m_stopped = true;
    w.changed.notify_all();
}

bool keyring_wait_queued(std::size_t n, std::chrono::milliseconds within) {
    KeyringWorker& w = keyring_worker();
    std::unique_lock lock(w.mutex);
    return w.changed.wait_for(lock, within, [&] { return w.queue.size() >= n; });
}

bool keyring_call_bounded(std::function<void(GCancellable*)> body, std::chrono::milliseconds limit,
                          KeyringCallStop* stop) {
    KeyringWorker& w = keyring_worker();
    const auto stopped = [stop] { return stop && stop->m_stopped; };
    auto call = std::make_shared<KeyringCall>();
    call->body = std::move(body);
    std::unique_lock lock(w.mutex);
    if (!w.started) {
        auto thread = NamedThread::spawn("keyring", [&w] { w.loop(); });
        if (!thread) {  // no thread to spare: the call runs here, unbounded
            lock.unlock();
            call->body(call->cancel);
            return true;
        }
        thread->detach();  // lives with the process
        w.started = true;
    }
    // The Secret Service has not answered an earlier call yet, or the caller's calls were ended.
    if (w.abandoned || stopped()) return false;
    w.queue.push_back(call);
    w.changed.notify_all();
    bool done = w.changed.wait_for(lock, limit, [&] { return call->done || stopped(); }) && call->done;
    if (!done && w.running != call && stopped()) {
        // Not started: it is dropped without waiting for the one ahead of it.
        std::erase(w.queue, call);
        return false;
    }
    if (!done) {
        g_cancellable_cancel(call->cancel);
        done = w.changed.wait_for(lock, k_after_cancel, [&] { return call->done; });
    }
    if (!done) {
        // Queued behind the stuck call, or the stuck call itself: either way no answer comes.
        for (auto it = w.queue.begin(); it != w.queue.end(); ++it)
            if (*it == call) {
                w.queue.erase(it);
                break;
            }
        if (w.running == call) w.abandoned = true;
        k_call_log.warn("keyring: Secret Service {} ms içinde yanıt vermedi; çağrı arkada bırakıldı", limit.count());
    }
    return done;
}

}  // namespace velorn::platform
