#include "app/src/link/media/view/screen_states.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::app::link::media::view {
namespace {

using HeldStates = std::vector<std::pair<std::string, std::uint8_t>>;

void emit_held(ViewSession& session, const HeldStates& states, std::optional<std::uint8_t> input_status) {
    for (const auto& [monitor, code] : states) session.emit(k_event_view, view_event_state(session.device(), monitor, code));
    if (input_status) session.emit(k_event_view, view_event_input_status(session.device(), *input_status));
}

boost::asio::awaitable<void> flush_later(std::weak_ptr<ViewSession> weak, std::chrono::milliseconds delay) {
    co_await core::link::session::pause_for(delay);
    auto s = weak.lock();
    if (!s) co_return;
    HeldStates states;
    std::optional<std::uint8_t> input_status;
    {
        std::lock_guard lock(s->mutex);
        auto& st = s->state;
        st.state_flush_due = false;
        st.state_sent_at = std::chrono::steady_clock::now();
        states.swap(st.held_states);
        input_status = std::exchange(st.held_input_status, std::nullopt);
    }
    if (!s->stopped) emit_held(*s, states, input_status);
}

// True when the report may go out now (the first of a burst); else `hold` keeps it, under the lock,
// for the flush that is due, which is started here if it was not.
template <class Hold>
bool send_now_or_hold(const std::shared_ptr<ViewSession>& shared, Hold&& hold) {
    ViewSession& session = *shared;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::milliseconds flush_in{0};
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (!st.state_flush_due && (!st.state_sent_at || now - *st.state_sent_at >= k_screen_state_spacing)) {
            st.state_sent_at = now;
            return true;
        }
        hold(st);
        if (st.state_flush_due) return false;
        st.state_flush_due = true;
        const auto left = *st.state_sent_at + k_screen_state_spacing - now;
        flush_in = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
    }
    core::ctx::core_spawn(flush_later(shared, flush_in));
    return false;
}

}  // namespace

void view_on_screen_state(const std::shared_ptr<ViewSession>& shared, std::string monitor, std::uint8_t code) {
    const bool now = send_now_or_hold(shared, [&](ViewState& st) {
        auto it = std::ranges::find(st.held_states, monitor, &HeldStates::value_type::first);
        if (it != st.held_states.end()) {
            it->second = code;
        } else if (st.held_states.size() < k_max_held_states) {
            st.held_states.emplace_back(monitor, code);
        }
    });
    if (now) shared->emit(k_event_view, view_event_state(shared->device(), monitor, code));
}

void view_on_input_status(const std::shared_ptr<ViewSession>& shared, std::uint8_t code) {
    if (send_now_or_hold(shared, [&](ViewState& st) { st.held_input_status = code; }))
        shared->emit(k_event_view, view_event_input_status(shared->device(), code));
}

}  // namespace velorn::app::link::media::view
