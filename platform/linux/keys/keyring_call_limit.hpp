#pragma once
// A time limit for blocking calls to the Secret Service. Calls run one after another on one long-lived
// thread of the process, each with a cancellable that is cancelled when its limit passes; libsecret
// then dismisses a prompt it waits on (an unlock or a new keyring nobody answers). A call that still
// has not ended a moment later (a service that never completes a dismissed prompt) is left to finish on
// its own, and the caller gets no answer; until it ends, later calls get none at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

typedef struct _GCancellable GCancellable;

namespace velorn::platform {

inline constexpr std::chrono::milliseconds k_keyring_call_limit{60'000};

// Ends the calls made with it from any thread (a store's owner at exit): a queued one gets no answer at
// once, a running one is cancelled as at its limit; later ones get none at once.
class KeyringCallStop {
  public:
    void stop();

  private:
    friend bool keyring_call_bounded(std::function<void(GCancellable*)>, std::chrono::milliseconds,
                                     KeyringCallStop*);
    bool m_stopped = false;  // under the keyring thread's lock
};

// True when `body` ended within the limit (plus the moment after the cancel) and before `stop`.
bool keyring_call_bounded(std::function<void(GCancellable*)> body, std::chrono::milliseconds limit,
                          KeyringCallStop* stop = nullptr);

// Waits until at least `n` calls wait their turn behind the running one; false when they do not within
// `within`. For tests that hold the keyring thread.
bool keyring_wait_queued(std::size_t n, std::chrono::milliseconds within);

// The answer of `call`, none when it did not end in time.
template <class T>
std::optional<T> keyring_call(std::function<T(GCancellable*)> call,
                              std::chrono::milliseconds limit = k_keyring_call_limit,
                              KeyringCallStop* stop = nullptr) {
    auto out = std::make_shared<std::optional<T>>();
    if (!keyring_call_bounded([out, call](GCancellable* c) { out->emplace(call(c)); }, limit, stop))
        return std::nullopt;
    return std::move(*out);
}

}  // namespace velorn::platform
