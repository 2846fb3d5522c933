// Scene hotkeys on a real X display: the normalised texts, their accelerators, a chord typed with
// xdotool reaching its handler through keybinder, a chord another client holds refused, and an
// unbound chord doing nothing (seen once a bound chord typed after it arrived).

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/src/link/media/scenes/hotkeys.hpp"
#include "shell/include/global_shortcuts.hpp"
#include "tests/support/gtk_harness.hpp"
#include "platform/linux/x11_display_open.hpp"

namespace scene_hotkeys_x11_test {

using namespace velorn::app::link::media::scenes;

TEST(SceneHotkeyText, NormalisedAndAccelerators) {
    struct Case {
        const char* text;
        const char* normalised;
        const char* accelerator;  // empty: none
    };
    const Case cases[] = {
        {"ctrl + alt + 1", "ctrl+alt+1", "<Ctrl><Alt>1"},
        {"Win+Shift+S", "Super+Shift+S", "<Shift><Super>s"},
        {"Option+Command+K", "Alt+Super+K", "<Alt><Super>k"},
        {"CONTROL+F2", "Ctrl+F2", "<Ctrl>F2"},
        {"Cmd+Opt+1", "Super+Alt+1", "<Alt><Super>1"},
        {"meta+control+x", "Super+Ctrl+x", "<Ctrl><Super>x"},
        {"++1", "1", ""},
        {"", "", ""},
        {"Ctrl+Alt+Shift+F24", "Ctrl+Alt+Shift+F24", "<Ctrl><Alt><Shift>F24"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scenes_hotkey_normalize(c.text), c.normalised) << c.text;
        const auto accel = scenes_hotkey_accelerator(c.normalised);
        EXPECT_EQ(accel.value_or(""), c.accelerator) << c.text;
    }
}

// A passive grab of the chord by another X client.
struct OtherClientGrab {
    Display* display = velorn::platform::x11_open_display(nullptr);
    int code = 0;
    explicit OtherClientGrab(KeySym key) {
        if (!display) return;
        code = XKeysymToKeycode(display, key);
        XGrabKey(display, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(display), True, GrabModeAsync,
                 GrabModeAsync);
        XSync(display, False);
    }
    ~OtherClientGrab() {
        if (!display) return;
        XUngrabKey(display, code, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(display));
        XCloseDisplay(display);
    }
};

// The keys the display holds down, for a failure's message: a key another client left down keeps
// a chord's passive grab from matching.
std::string keys_down() {
    Display* display = velorn::platform::x11_open_display(nullptr);
    if (!display) return "no display";
    char map[32] = {};
    XQueryKeymap(display, map);
    std::string out;
    for (int code = 8; code < 256; ++code) {
        if (!(map[code / 8] & (1 << (code % 8)))) continue;
        const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
        const char* name = sym ? XKeysymToString(sym) : nullptr;
        out += std::string(out.empty() ? "" : " ") + (name ? name : std::to_string(code));
    }
    XCloseDisplay(display);
    return out.empty() ? "none" : out;
}

TEST(SceneHotkeysX11, TypedChordReachesItsHandler) {
    auto* h = velorn::test::GtkHarness::get();
    if (!h) GTEST_SKIP() << "no X display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    auto keys = velorn::shell::keybinder_global_shortcuts(h->shell());
    ASSERT_TRUE(keys->available());
    std::atomic<int> pressed{0};
    std::atomic<int> sentinel{0};
    ASSERT_TRUE(keys->bind("<Ctrl><Alt><Shift>5", [&] { ++pressed; }));
    EXPECT_FALSE(keys->bind("<Ctrl><Alt><Shift>5", [] {})) << "bound twice";
    // Typed after a chord under test: the display delivers keys in order, so once this one reached
    // its handler the keys before it were handled too.
    ASSERT_TRUE(keys->bind("<Ctrl><Alt><Shift>7", [&] { ++sentinel; }));

    std::atomic<int> typed{-1};
    auto type = [&typed](std::string chords) {
        return std::thread([&typed, chords] { typed = std::system(("xdotool key " + chords).c_str()); });
    };
    // Once each: a chord typed once is handled once (not on its release too, nor by a second grab).
    auto typing = type("ctrl+alt+shift+5 ctrl+alt+shift+7");
    EXPECT_TRUE(h->shell().run_until([&] { return sentinel.load() > 0 || typed.load() > 0; }, std::chrono::seconds(10)))
        << "the typed chords did not reach their handlers; keys down: " << keys_down();
    typing.join();
    EXPECT_EQ(typed.load(), 0) << "xdotool failed";
    EXPECT_EQ(pressed.load(), 1) << "keys down: " << keys_down();
    EXPECT_EQ(sentinel.load(), 1);

    {
        OtherClientGrab other(XK_6);
        ASSERT_TRUE(other.display);
        const auto held = keys->bind("<Ctrl><Alt><Shift>6", [] {});
        EXPECT_FALSE(held) << "a chord another client holds";
    }

    keys->unbind("<Ctrl><Alt><Shift>5");
    const int before = pressed.load();
    typed = -1;
    auto again = type("ctrl+alt+shift+5 ctrl+alt+shift+7");
    EXPECT_TRUE(h->shell().run_until([&] { return sentinel.load() > 1 || typed.load() > 0; }, std::chrono::seconds(10)))
        << "the sentinel chord did not reach its handler; keys down: " << keys_down();
    again.join();
    EXPECT_EQ(typed.load(), 0) << "xdotool failed";
    EXPECT_EQ(pressed.load(), before) << "an unbound chord still reached the handler";
    EXPECT_EQ(sentinel.load(), 2);
    keys->unbind("<Ctrl><Alt><Shift>7");
}

}  // namespace scene_hotkeys_x11_test

// Xlib's macros stay out of the files that share this file's unity batch.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut
#undef CurrentTime
