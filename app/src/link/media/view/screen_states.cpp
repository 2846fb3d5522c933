#include "app/src/link/media/view/screen_states.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/src/ctx/spawn.hpp"
#include "core/src/link/session/waits.hpp"

namespace velorn::app::link::media::view {
namespace {

using HeldStates = std::vector<std::pair<std::string, std::uint8_t>>;

void emit_states(ViewSession& session, const HeldStates& states) {
    for (const auto& [monitor, code] : states) session.emit(k_event_view, view_event_state(session.device(), monitor, code));
}

boost::asio::awaitable<void> flush_later(std::weak_ptr<ViewSession> weak, std::chrono::milliseconds delay) {
    co_await core::link::session::pause_for(delay);
    auto s = weak.lock();
    if (!s) co_return;
    HeldStates states;
    {
        std::lock_guard lock(s->mutex);
        auto& st = s->state;
        st.state_flush_due = false;
        st.state_sent_at = std::chrono::steady_clock::now();
        states.swap(st.held_states);
    }
    if (!s->stopped) emit_states(*s, states);
}

}  // namespace

void view_on_screen_state(const std::shared_ptr<ViewSession>& shared, std::string monitor, std::uint8_t code) {
    ViewSession& session = *shared;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> flush_in;
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (!st.state_flush_due && (!st.state_sent_at || now - *st.state_sent_at >= k_screen_state_spacing)) {
            st.state_sent_at = now;
        } else {
            auto it = std::ranges::find(st.held_states, monitor, &HeldStates::value_type::first);
            if (it != st.held_states.end()) {
                it->second = code;
            } else if (st.held_states.size() < k_max_held_states) {
                st.held_states.emplace_back(std::move(monitor), code);
            }
            if (st.state_flush_due) return;
            st.state_flush_due = true;
            flush_in = std::chrono::duration_cast<std::chrono::milliseconds>(*st.state_sent_at + k_screen_state_spacing - now);
            flush_in = std::max(*flush_in, std::chrono::milliseconds(0));
        }
    }
    if (!flush_in) {
        session.emit(k_event_view, view_event_state(session.device(), monitor, code));
        return;
    }
    core::ctx::core_spawn(flush_later(shared, *flush_in));
}

}  // namespace velorn::app::link::media::view
