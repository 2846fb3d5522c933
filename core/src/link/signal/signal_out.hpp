#pragma once
// Outgoing signalling messages of a link session: the core hands each one to the front end as the
// event "link:signal-out" {sessionId, payload}, which passes it on to the service. Each session holds
// its own SignalOut, so the rate window counts one session's messages.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/src/base/clock.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/chan/chan_error.hpp"
#include "core/src/link/signal/sig.hpp"

namespace velorn::core::link::signal {

inline constexpr std::size_t k_signal_max_per_window = 180;
inline constexpr std::chrono::seconds k_signal_window{10};

// Where a link session sends its offers, answers and ICE candidates. Called from any of the session's
// tasks; never blocks on I/O.
class SignalSink {
public:
    virtual ~SignalSink() = default;
    // Fails with too_large, or the text "rate_limited"; the caller logs the error's text.
    virtual chan::ChanResult<void> send(std::string_view session_id, const Sig& sig) = 0;
};

class SignalOut final : public SignalSink {
public:
    // `emitter` delivers events to the front end (shared with the link environment); `clock` must
    // outlive this object.
    explicit SignalOut(std::shared_ptr<const ctx::Emitter> emitter, const Clock& clock = SystemClock::instance());

    // Refuses a message over 16,384 bytes of compact JSON (too_large) or the 181st within 10 s
    // ("rate_limited"); a refused message is not counted. Emits outside the lock.
    chan::ChanResult<void> send(std::string_view session_id, const Sig& sig) override;

private:
    const std::shared_ptr<const ctx::Emitter> m_emitter;
    const Clock& m_clock;
    std::mutex m_mutex;  // guards m_window
    std::deque<std::chrono::steady_clock::time_point> m_window;
};

}  // namespace velorn::core::link::signal
