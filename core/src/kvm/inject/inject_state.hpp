#pragma once
// What the injection thread knows and decides while a peer controls this computer: held keys and
// buttons (so that nothing stays pressed), whether the remote pointer is on this computer, where it
// enters and leaves, the input rate, and what the input desktop allows. No thread of its own and no
// clock: the owner passes the time, so every rule is testable without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/kvm/input/input_msg.hpp"
#include "platform/include/input/injector.hpp"

namespace velorn::core::kvm::inject {

using kvm::input::InputMsg;
using platform::input::Injector;
using platform::input::Rect;
using InjectClock = std::chrono::steady_clock;
using Instant = InjectClock::time_point;

// Input-desktop states and the InputState code the peer gets for each.
inline constexpr std::uint8_t k_desktop_open = 0;      // input possible
inline constexpr std::uint8_t k_desktop_secure = 1;    // lock screen or another desktop
inline constexpr std::uint8_t k_desktop_dialog = 4;    // a confirmation dialog of this application
inline constexpr std::uint8_t k_desktop_elevated = 5;  // keys refused, pointer allowed; reported as 6

inline constexpr double k_inject_rate = 2000.0;  // input messages per second, also the burst
inline constexpr std::int32_t k_wheel_notch = 120;  // wheel units of one notch; a turn costs a token a notch

// The monitors the controlling peer views of this computer, in the order of its screen numbers
// (screen n is entry n - 1; an entry without a rectangle is not on this desktop now); none while it
// views nothing here.
using ShownScreens = std::optional<std::vector<std::optional<Rect>>>;

// Where the state reaches out; every member may be empty.
struct InjectHooks {
    std::function<void(std::vector<InputMsg>)> to_peer;  // InputState and Leave for the controlling peer
    std::function<void(std::string reason)> end_control;  // "rate_limited"
    std::function<ShownScreens()> shown_screens;           // none: the peer views nothing here
    std::function<int()> open_dialogs;                     // confirmation dialogs open
};

class InjectState {
public:
    InjectState(std::string session_id, std::vector<Rect> monitors, Injector& injector, InjectHooks hooks, Instant start);

    // A decoded message of the peer; injected with its frame.
    void add(InputMsg msg) { m_pending.push_back(std::move(msg)); }
    // The end of a received frame (or a ping): injects the pending messages together.
    void frame_done(Instant now);
    // The relay was set up again or the peer left it: drop what is pending, release, not entered.
    void reset();
    void set_monitors(std::vector<Rect> monitors);
    // The periodic step: polls the desktop at most every 500 ms through `probe`, releases keys of a
    // silent peer (3 s) and keys held 30 s, and reports desktop changes to the peer.
    void periodic(Instant now, const std::function<std::uint8_t()>& probe);
    // The same step with a given state; returns what the peer is to be told.
    std::vector<InputMsg> tick(Instant now, std::uint8_t desktop_state);
    // The end of the thread: releases everything and drops what is pending.
    void finish();
    void release_all();

    bool entered() const { return m_entered; }
    std::uint8_t entry_side() const { return m_entry_side; }
    std::uint8_t applied_state() const { return m_applied; }
    std::uint8_t held_buttons() const { return m_buttons; }
    std::vector<std::uint16_t> held_keys() const;
    std::uint64_t accepted() const { return m_accepted; }
    std::uint32_t unmappable() const { return m_unmappable; }
    // Absolute positions refused: for a screen the peer is not shown, or off every shown monitor.
    std::uint32_t refused_abs() const { return m_refused_abs; }

private:
    struct HeldKey {
        std::uint16_t usage;
        Instant pressed;
    };

    bool pointer_allowed() const { return m_applied == k_desktop_open || m_applied == k_desktop_elevated; }
    bool keys_allowed() const { return m_applied == k_desktop_open; }
    std::vector<Rect> monitor_list();
    void handle(const InputMsg& msg, Instant now, std::vector<InputMsg>& out);
    void key(const kvm::input::Key& k, Instant now);
    void release_modifiers(std::uint8_t mods);
    // The point an absolute position names on this desktop; none when it lies off what the peer views.
    std::optional<kvm::input::Point> abs_target(const kvm::input::Abs& a, std::optional<Rect>& rect);
    void inject_abs(const kvm::input::Abs& a, const kvm::input::Point& target, const std::optional<Rect>& rect);
    void enter(const kvm::input::Enter& e, std::vector<InputMsg>& out);
    void detect_leave(std::int32_t dx, std::int32_t dy, std::vector<InputMsg>& out);
    void leave(std::uint8_t side, std::int32_t x, std::int32_t y, std::vector<InputMsg>& out);
    void push(std::vector<InputMsg> msgs);

    std::string m_session_id;
    std::vector<Rect> m_monitors;
    Injector& m_injector;
    InjectHooks m_hooks;

    std::vector<HeldKey> m_keys;  // in the order they went down
    std::uint8_t m_buttons = 0;   // bit n - 1 for button n
    bool m_entered = false;
    std::uint8_t m_entry_side = kvm::input::k_side_none;
    std::optional<std::vector<kvm::input::ExitRec>> m_exits;
    std::uint8_t m_applied = k_desktop_open;
    std::uint8_t m_polled = k_desktop_open;
    Instant m_last_poll;
    double m_tokens = k_inject_rate;
    Instant m_last_refill;
    Instant m_last_activity;
    std::uint64_t m_accepted = 0;
    std::uint32_t m_unmappable = 0;
    std::uint32_t m_refused_abs = 0;
    std::uint8_t m_abs_logged = 0;
    bool m_limited = false;  // the rate ended the session: nothing more of this peer is injected
    std::set<std::string_view> m_refused_logged;  // chords of this desktop refused, logged once each
    std::vector<InputMsg> m_pending;
};

}  // namespace velorn::core::kvm::inject
