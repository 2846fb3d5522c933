// The injection rules against a recording injector, with the time passed in: what is injected,
// held, released and reported for the cases a controlling peer (or a hostile one) can produce.

#include <gtest/gtest.h>

#include "core/src/kvm/inject/edge_geometry.hpp"
#include "core/src/kvm/inject/inject_state.hpp"
#include "platform/fake/recording_injector.hpp"

namespace velorn::core::kvm::inject {
namespace inject_state_test {

using namespace kvm::input;
using platform::fake::RecordingInjector;
using Calls = std::vector<std::string>;
using namespace std::chrono_literals;

struct Harness {
    explicit Harness(std::vector<Rect> monitors = {{0, 0, 1920, 1080}}, Rect desktop = {0, 0, 1920, 1080},
                     bool handles_repeat = false)
        : injector(shared, desktop, handles_repeat),
          state("s1", std::move(monitors), injector, hooks(), t0) {}

    InjectHooks hooks() {
        InjectHooks h;
        h.to_peer = [this](std::vector<InputMsg> m) { peer.insert(peer.end(), m.begin(), m.end()); };
        h.end_control = [this](std::string reason) { ended.push_back(reason); };
        h.shown_screens = [this] { return shown; };
        h.open_dialogs = [this] { return dialogs; };
        return h;
    }

    // One frame of messages at time t0 + at.
    Calls frame(std::vector<InputMsg> msgs, std::chrono::milliseconds at = 0ms) {
        for (InputMsg& m : msgs) state.add(std::move(m));
        state.frame_done(t0 + at);
        return shared->take();
    }

    Instant t0 = InjectClock::now();
    std::shared_ptr<RecordingInjector::Shared> shared = std::make_shared<RecordingInjector::Shared>();
    RecordingInjector injector;
    std::vector<InputMsg> peer;
    std::vector<std::string> ended;
    int dialogs = 0;
    ShownScreens shown;  // what the peer views here; none: nothing
    InjectState state;
};

const Enter k_enter_left{0, 32768, 0, 0, std::nullopt};
Key key_down(std::uint16_t usage, bool repeat = false) {
    return Key{7, usage, static_cast<std::uint8_t>(k_key_down | (repeat ? k_key_repeat : 0))};
}
Key key_up(std::uint16_t usage) { return Key{7, usage, 0}; }

TEST(KvmInject, NothingReachesTheDesktopBeforeTheEnter) {
    Harness h;
    h.shown = std::vector<std::optional<Rect>>{Rect{0, 0, 1920, 1080}, Rect{1920, 0, 1280, 1024}};
    EXPECT_EQ(h.frame({Rel{5, 5}, Button{1, true}, Wheel{0, 120}, key_down(0x04), Abs{0, 100, 100}}), Calls{});
    EXPECT_FALSE(h.state.entered());
    // A viewer's Abs on screen 2 enters implicitly, on the screen the resolver names; no edge leaves.
    EXPECT_EQ(h.frame({Abs{2, 65535, 0}}), Calls{"move_abs 3199 0"});
    EXPECT_TRUE(h.state.entered());
    EXPECT_EQ(h.state.entry_side(), k_side_none);
    EXPECT_EQ(h.frame({Abs{2, 0, 0}, Rel{-50, 0}}), (Calls{"move_abs 1920 0", "move_rel -50 0"}));
    EXPECT_TRUE(h.state.entered());
}

// A viewer points at the monitors it is shown, by their place in its request: a screen number it is
// not shown, and a desktop point off every shown monitor, reach nothing (a monitor its map excluded,
// one not shared, one gone), and enter nothing either. Without a view, screen 0 is the whole desktop.
TEST(KvmInject, AbsolutePositionsLandOnlyOnShownMonitors) {
    const Rect left{0, 0, 640, 480}, right{640, 0, 640, 480};  // a third monitor, 1280..1919, is excluded
    const ShownScreens viewing = std::vector<std::optional<Rect>>{left, std::nullopt, right};
    const struct {
        const char* name;
        ShownScreens shown;
        Abs abs;
        Calls calls;
    } cases[] = {
        {"screen 1", viewing, Abs{1, 65535, 0}, {"move_abs 639 0"}},
        {"screen 3", viewing, Abs{3, 0, 65535}, {"move_abs 640 479"}},
        {"screen 2, not on this desktop", viewing, Abs{2, 100, 100}, {}},
        {"screen 4, past the list", viewing, Abs{4, 100, 100}, {}},
        {"screen 255", viewing, Abs{255, 100, 100}, {}},
        {"screen 0 on a shown monitor", viewing, Abs{0, 0, 0}, {"move_abs 0 0"}},
        {"screen 0 on the excluded monitor", viewing, Abs{0, 65535, 0}, {}},
        {"screen 1 of a viewer shown nothing", std::vector<std::optional<Rect>>{}, Abs{1, 0, 0}, {}},
        {"screen 0 of a viewer shown nothing", std::vector<std::optional<Rect>>{}, Abs{0, 0, 0}, {}},
        {"screen 1 without a view", std::nullopt, Abs{1, 0, 0}, {}},
        {"screen 0 without a view: the desktop", std::nullopt, Abs{0, 65535, 0}, {"move_abs 1919 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h({left, right, Rect{1280, 0, 640, 480}}, Rect{0, 0, 1920, 480});
        h.shown = c.shown;
        if (c.abs.screen == 0) h.frame({Enter{k_side_none, 0, 0, 0, Point{1, 1}}});  // screen 0 needs an entry
        EXPECT_EQ(h.frame({c.abs}), c.calls);
        EXPECT_EQ(h.state.refused_abs(), c.calls.empty() ? 1u : 0u);
        if (c.abs.screen != 0) {
            EXPECT_EQ(h.state.entered(), !c.calls.empty());
            // A button after a refused position is not pressed where the pointer happens to be.
            if (c.calls.empty()) {
                EXPECT_EQ(h.frame({Button{1, true}}), Calls{});
            }
        }
    }
}

TEST(KvmInject, EnterPlacesThePointerBySideOrPoint) {
    const struct {
        const char* name;
        std::vector<Rect> monitors;
        Enter enter;
        std::string move;
    } cases[] = {
        {"left, middle", {{0, 0, 1920, 1080}}, {0, 32768, 0, 0, std::nullopt}, "move_abs 2 540"},
        {"right, middle", {{0, 0, 1920, 1080}}, {1, 32768, 0, 0, std::nullopt}, "move_abs 1917 540"},
        {"top, start", {{0, 0, 1920, 1080}}, {2, 0, 0, 0, std::nullopt}, "move_abs 0 2"},
        {"bottom, end", {{0, 0, 1920, 1080}}, {3, 65535, 0, 0, std::nullopt}, "move_abs 1919 1077"},
        {"no side: the centre", {{0, 0, 1920, 1080}}, {k_side_none, 0, 0, 0, std::nullopt}, "move_abs 960 540"},
        {"a point inside", {{0, 0, 1920, 1080}}, {0, 0, 0, 0, Point{700, 300}}, "move_abs 700 300"},
        {"a point outside every screen", {{0, 0, 1920, 1080}}, {1, 0, 0, 0, Point{INT32_MIN, INT32_MAX}}, "move_abs 1917 0"},
        {"no monitors, point in the desktop", {}, {0, 0, 0, 0, Point{5, 6}}, "move_abs 5 6"},
        {"two monitors, right side, lower half",
         {{0, 0, 1000, 1080}, {1000, 0, 920, 1080}},
         {1, 65535, 0, 0, std::nullopt},
         "move_abs 1917 1079"},
        {"two stacked monitors, left side at the top one",
         {{0, 0, 1920, 540}, {0, 540, 1920, 540}},
         {0, 0, 0, 0, std::nullopt},
         "move_abs 2 0"},
    };
    for (const auto& c : cases) {
        Harness h(c.monitors);
        EXPECT_EQ(h.frame({c.enter}), Calls{c.move}) << c.name;
        EXPECT_TRUE(h.state.entered()) << c.name;
    }
}

TEST(KvmInject, KeysAndButtonsAreHeldOnceAndReleasedOnEveryEnd) {
    Harness h;
    EXPECT_EQ(h.frame({k_enter_left, key_down(0xE0), key_down(0x04), key_down(0x04), key_down(0x04, true),
                       Button{1, true}, Button{1, true}, Button{2, false}, Button{6, true}, Button{0, true}}),
              (Calls{"move_abs 2 540", "key 224 down", "key 4 down", "key 4 down", "button 1 down"}));
    EXPECT_EQ(h.state.held_keys(), (std::vector<std::uint16_t>{0xE0, 0x04}));
    // Mods without Ctrl releases Ctrl; an unknown page or usage is counted, never held.
    EXPECT_EQ(h.frame({Mods{0, 0}, Key{12, 0xE9, 1}, key_down(0x03)}), Calls{"key 224 up"});
    EXPECT_EQ(h.state.unmappable(), 2u);
    EXPECT_EQ(h.frame({ReleaseAll{3}}), (Calls{"key 4 up", "button 1 up"}));
    EXPECT_TRUE(h.state.entered());
    EXPECT_EQ(h.frame({key_down(0x05), Button{5, true}, ReleaseAll{0}}), (Calls{"key 5 down", "button 5 down", "key 5 up", "button 5 up"}));
    EXPECT_FALSE(h.state.entered());

    for (const InputMsg& end : {InputMsg{Leave{}}, InputMsg{End{1}}}) {
        h.frame({k_enter_left, key_down(0x06), Button{3, true}});
        EXPECT_EQ(h.frame({end}), (Calls{"key 6 up", "button 3 up"}));
        EXPECT_FALSE(h.state.entered());
    }
    h.frame({k_enter_left, key_down(0x07), Button{4, true}, key_down(0x08)});
    h.state.reset();
    EXPECT_EQ(h.shared->take(), (Calls{"key 8 up", "key 7 up", "button 4 up"}));
    h.frame({k_enter_left, key_down(0x09)});
    h.state.add(key_down(0x0A));  // pending, never flushed
    h.state.finish();
    EXPECT_EQ(h.shared->take(), Calls{"key 9 up"});
}

// The chords this desktop acts on by itself (the X session's end, a text console, SysRq) are never
// completed by a peer, whichever key comes last; the keys around them, and the chords beside them,
// are injected as ever.
TEST(KvmInject, ThePeerNeverCompletesTheDesktopsOwnChords) {
    const struct {
        const char* name;
        std::vector<InputMsg> keys;
        Calls injected;
    } cases[] = {
        {"Ctrl+Alt+Backspace", {key_down(0xE0), key_down(0xE2), key_down(0x2A)}, {"key 224 down", "key 226 down"}},
        {"right Ctrl, left Alt, F1", {key_down(0xE4), key_down(0xE2), key_down(0x3A)}, {"key 228 down", "key 226 down"}},
        {"Ctrl+right Alt+F12", {key_down(0xE0), key_down(0xE6), key_down(0x45)}, {"key 224 down", "key 230 down"}},
        {"Ctrl+Alt+Super+F5", {key_down(0xE0), key_down(0xE2), key_down(0xE3), key_down(0x3E)},
         {"key 224 down", "key 226 down", "key 227 down"}},
        {"F3 held, then Ctrl, then Alt", {key_down(0x3C), key_down(0xE0), key_down(0xE2)}, {"key 60 down", "key 224 down"}},
        {"a repeat of the refused key", {key_down(0xE0), key_down(0xE2), key_down(0x3B), key_down(0x3B, true)},
         {"key 224 down", "key 226 down"}},
        {"Alt+SysRq then B", {key_down(0xE2), key_down(0x46), key_down(0x05)}, {"key 226 down", "key 70 down"}},
        {"Ctrl+Alt+F13", {key_down(0xE0), key_down(0xE2), key_down(0x68)}, {"key 224 down", "key 226 down", "key 104 down"}},
        {"Ctrl+Shift+F5", {key_down(0xE0), key_down(0xE1), key_down(0x3E)}, {"key 224 down", "key 225 down", "key 62 down"}},
        {"Alt+F4", {key_down(0xE2), key_down(0x3D)}, {"key 226 down", "key 61 down"}},
        {"Ctrl+Alt+Delete", {key_down(0xE0), key_down(0xE2), key_down(0x4C)}, {"key 224 down", "key 226 down", "key 76 down"}},
        {"Ctrl+Alt+T", {key_down(0xE0), key_down(0xE2), key_down(0x17)}, {"key 224 down", "key 226 down", "key 23 down"}},
        {"Ctrl+Backspace", {key_down(0xE0), key_down(0x2A)}, {"key 224 down", "key 42 down"}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.frame({k_enter_left});
        EXPECT_EQ(h.frame(c.keys), c.injected) << c.name;
        EXPECT_EQ(h.state.unmappable(), 0u) << c.name;
    }
    // The key that was not pressed is not released; once Alt is up, Ctrl+F1 goes through.
    Harness h;
    h.frame({k_enter_left});
    h.frame({key_down(0xE0), key_down(0xE2), key_down(0x3A)});
    EXPECT_EQ(h.frame({key_up(0x3A), key_up(0xE2), key_down(0x3A)}), (Calls{"key 226 up", "key 58 down"}));
    EXPECT_EQ(h.state.held_keys(), (std::vector<std::uint16_t>{0xE0, 0x3A}));
}

TEST(KvmInject, RepeatsFollowThePlatform) {
    Harness own_repeat({{0, 0, 1920, 1080}}, {0, 0, 1920, 1080}, true);
    EXPECT_EQ(own_repeat.frame({k_enter_left, key_down(0x04), key_down(0x04, true)}), (Calls{"move_abs 2 540", "key 4 down"}));
}

TEST(KvmInject, SilenceAndLongHoldsRelease) {
    Harness h;
    h.frame({k_enter_left, key_down(0x04), Button{1, true}});
    EXPECT_TRUE(h.state.tick(h.t0 + 3000ms, 0).empty());
    EXPECT_EQ(h.shared->take(), Calls{});
    h.state.tick(h.t0 + 3001ms, 0);
    EXPECT_EQ(h.shared->take(), (Calls{"key 4 up", "button 1 up"}));
    EXPECT_TRUE(h.state.entered());

    // Repeats keep a key; without them it goes after 30 s even while frames keep coming.
    h.frame({key_down(0x05), key_down(0x06)}, 4000ms);
    for (int s = 5; s <= 34; ++s) h.frame({key_down(0x05, true)}, std::chrono::seconds(s));
    h.shared->take();
    h.state.tick(h.t0 + 34'001ms, 0);
    EXPECT_EQ(h.shared->take(), Calls{"key 6 up"});
    EXPECT_EQ(h.state.held_keys(), std::vector<std::uint16_t>{0x05});
}

// The bucket holds 2,000 messages; a wheel turn takes one a notch it can click (120 units, a part of
// one counting whole), so a peer's largest values cannot make hundreds of clicks a message unbounded;
// an entry, which moves the pointer, takes one.
TEST(KvmInject, AFloodPastTheRateEndsTheSession) {
    const struct {
        const char* name;
        std::size_t n;
        InputMsg msg;
        bool ends;
    } floods[] = {
        {"2,000 motions", 2000, Rel{1, 0}, false},
        {"2,001 motions", 2001, Rel{1, 0}, true},
        {"2,000 turns of a unit", 2000, Wheel{0, 1}, false},
        {"2,000 turns of a unit on both axes", 2000, Wheel{1, -1}, true},
        {"1,000 of them", 1000, Wheel{1, -1}, false},
        {"2,000 turns of a notch", 2000, Wheel{0, 120}, false},
        {"1,000 turns of a notch and a unit", 1000, Wheel{0, 121}, false},
        {"1,001 turns of a notch and a unit", 1001, Wheel{0, 121}, true},
        {"7 of the largest turns, 273 notches each", 7, Wheel{0, 32767}, false},
        {"8 of them", 8, Wheel{0, 32767}, true},
        {"7 of the largest backwards, 274 notches", 7, Wheel{-32768, 0}, false},
        {"3 on both axes", 3, Wheel{32767, -32768}, false},
        {"4 on both axes", 4, Wheel{32767, -32768}, true},
        // An entry places the pointer like an absolute motion.
        {"2,000 entries", 2000, Enter{1, 100, 0, 0, std::nullopt}, false},
        {"2,001 entries", 2001, Enter{1, 100, 0, 0, std::nullopt}, true},
    };
    for (const auto& f : floods) {
        Harness h;
        h.frame({k_enter_left, key_down(0x04)}, 1000ms);  // refills to the full burst
        const Calls calls = h.frame(std::vector<InputMsg>(f.n, f.msg), 2000ms);
        if (!f.ends) {
            EXPECT_EQ(calls.size(), f.n) << f.name;
            EXPECT_TRUE(h.ended.empty()) << f.name;
        } else {
            EXPECT_EQ(calls, Calls{"key 4 up"}) << f.name;  // nothing of the flood, everything released
            EXPECT_EQ(h.ended, std::vector<std::string>{"rate_limited"}) << f.name;
            // The bucket refills while the end is on its way: nothing more of this peer is injected.
            EXPECT_EQ(h.frame({k_enter_left, key_down(0x05), Button{1, true}}, 2100ms), Calls{}) << f.name;
            EXPECT_TRUE(h.state.held_keys().empty()) << f.name;
        }
    }
}

TEST(KvmInject, TheInputDesktopDecidesWhatIsInjected) {
    Harness h;
    h.frame({k_enter_left, key_down(0x04), Button{1, true}});
    // A confirmation dialog opens: the next frame reports 4, releases and injects nothing.
    h.dialogs = 1;
    EXPECT_EQ(h.frame({key_down(0x05), Rel{3, 0}, Button{2, true}}), (Calls{"key 4 up", "button 1 up"}));
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{InputState{4, 0}}));
    h.peer.clear();
    h.dialogs = 0;
    h.state.periodic(h.t0 + 1000ms, [] { return std::uint8_t{0}; });
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{InputState{0, 0}}));
    h.peer.clear();

    // An elevated window in front: keys released and refused, the pointer still moves.
    h.frame({key_down(0x06), Button{1, true}}, 1100ms);
    h.shared->take();
    h.state.periodic(h.t0 + 1600ms, [] { return k_desktop_elevated; });
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{InputState{6, 0}}));
    EXPECT_EQ(h.shared->take(), Calls{"key 6 up"});
    EXPECT_EQ(h.frame({key_down(0x07), Rel{1, 1}}, 1700ms), Calls{"move_rel 1 1"});
    h.peer.clear();

    // The lock screen: everything released; an Enter is answered with the state.
    h.state.periodic(h.t0 + 2200ms, [] { return k_desktop_secure; });
    EXPECT_EQ(h.shared->take(), Calls{"button 1 up"});
    EXPECT_EQ(h.frame({k_enter_left, Rel{1, 0}}, 2300ms), Calls{});
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{InputState{1, 0}, InputState{1, 0}}));
}

TEST(KvmInject, LeavingThroughTheEntryEdgeOrAnExit) {
    Harness h;
    h.frame({k_enter_left, key_down(0x04)});
    EXPECT_EQ(h.frame({Rel{-1, 0}}), (Calls{"move_rel -1 0"}));
    EXPECT_TRUE(h.state.entered());
    EXPECT_EQ(h.frame({Rel{-5, 0}}), (Calls{"move_rel -5 0", "key 4 up"}));
    EXPECT_FALSE(h.state.entered());
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{Leave{0, 32798, Point{0, 540}}}));
    // Another edge does not leave without an exit there.
    h.peer.clear();
    h.frame({k_enter_left, Abs{0, 65535, 0}, Rel{0, -5}, Rel{50, 0}});
    EXPECT_TRUE(h.state.entered());
    // An exit on the right edge of the monitor, lower half only.
    h.frame({Exits{{ExitRec{1, 0, 0, 1920, 1080, 540, 1080}}}, Abs{0, 65535, 0}, Rel{5, 0}});
    EXPECT_TRUE(h.state.entered());
    h.frame({Abs{0, 65535, 65535}, Rel{5, 0}});
    EXPECT_FALSE(h.state.entered());
    EXPECT_EQ(h.peer, (std::vector<InputMsg>{Leave{1, 65535, Point{1919, 1079}}}));
}

TEST(KvmInject, EdgeGeometry) {
    const Rect m{-1920, 0, 1920, 1080};
    EXPECT_EQ(edge_clamp_point(m, 0, 5000), (EdgePoint{-1918, 1079}));
    EXPECT_EQ(edge_clamp_point(m, 3, -5000), (EdgePoint{-1920, 1077}));
    EXPECT_EQ(edge_clamp_point(Rect{0, 0, 1, 1}, 1, 0), (EdgePoint{0, 0}));
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(edge_map_point(two, 1919, 10, 5, 0), std::nullopt);  // the other monitor lies beyond
    EXPECT_EQ(edge_map_point(two, 3199, 10, 5, 0), (EdgeHit{1, 1}));
    EXPECT_EQ(edge_map_point(two, 2000, 1023, 0, 1), (EdgeHit{1, 3}));
    EXPECT_EQ(edge_map_point(two, 5000, 5000, 1, 0), (EdgeHit{1, 1}));  // outside every screen: the nearest
    EXPECT_EQ(edge_map_point({}, 0, 0, -1, 0), std::nullopt);
}

}  // namespace inject_state_test
}  // namespace velorn::core::kvm::inject
