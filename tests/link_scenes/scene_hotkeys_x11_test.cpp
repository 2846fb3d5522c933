// Scene hotkeys on a real X display: the normalised texts, their accelerators, a chord typed with
// xdotool reaching its handler through keybinder, a chord another client holds refused, and an
// unbound chord doing nothing.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/src/link/media/scenes/scene_hotkeys.hpp"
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

TEST(SceneHotkeysX11, TypedChordReachesItsHandler) {
    auto* h = velorn::test::GtkHarness::get();
    if (!h) GTEST_SKIP() << "no X display";
    if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    auto keys = velorn::shell::keybinder_global_shortcuts(h->shell());
    ASSERT_TRUE(keys->available());
    std::atomic<int> pressed{0};
    ASSERT_TRUE(keys->bind("<Ctrl><Alt><Shift>5", [&] { ++pressed; }));
    EXPECT_FALSE(keys->bind("<Ctrl><Alt><Shift>5", [] {})) << "bound twice";

    auto type = [](const char* chord) {
        return std::thread([chord] { (void)std::system((std::string("xdotool key ") + chord).c_str()); });
    };
    auto typing = type("ctrl+alt+shift+5");
    EXPECT_TRUE(h->shell().run_until([&] { return pressed.load() > 0; }, std::chrono::seconds(10)))
        << "the typed chord did not reach the handler";
    typing.join();

    {
        OtherClientGrab other(XK_6);
        ASSERT_TRUE(other.display);
        const auto held = keys->bind("<Ctrl><Alt><Shift>6", [] {});
        EXPECT_FALSE(held) << "a chord another client holds";
    }

    keys->unbind("<Ctrl><Alt><Shift>5");
    const int before = pressed.load();
    auto again = type("ctrl+alt+shift+5");
    again.join();
    // The typed keys have been delivered once xdotool returns; a short spin of the loop handles them.
    h->shell().run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(pressed.load(), before) << "an unbound chord still reached the handler";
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
