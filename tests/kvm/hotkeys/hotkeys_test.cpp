// Hotkey texts: parsing, and the check against the emergency chord, the shortcuts desktops keep and
// the shape rules, as one table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/kvm/hotkeys/hotkeys.hpp"

namespace hotkeys_test {
namespace {

using namespace velorn::core::kvm::hotkeys;

TEST(Hotkeys, Parsing) {
    EXPECT_EQ(hotkey_parse("CONTROL+option+f01"), (ParsedHotkey{0x3A, 3}));
    EXPECT_EQ(hotkey_parse(" ctrl + + shift +ctrl+ 0 "), (ParsedHotkey{0x27, 5}));
    EXPECT_EQ(hotkey_parse("Super+F24"), (ParsedHotkey{0x73, 8}));
    EXPECT_EQ(hotkey_parse("cmd+Up"), (ParsedHotkey{0x52, 8}));
    for (const char* bad : {"F5", "Ctrl+Alt", "Ctrl+A+B", "Ctrl+Alt+F25", "Ctrl+Alt+F0", "Mod+A", "", "+"})
        EXPECT_FALSE(hotkey_parse(bad)) << bad;
}

TEST(Hotkeys, WhichTextsMayBeUsed) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases{
        {"ctrl+alt+shift+f12", "reserved_hotkey:emergency"},
        {"Ctrl+Alt+Shift+Meta+F12", "reserved_hotkey:win_office"},
        {"Ctrl+Alt+F3", "reserved_hotkey:vt_switch"},
        {"Ctrl+Alt+Delete", "reserved_hotkey:ctrl_alt_del"},
        {"Ctrl+Alt+Shift+Escape", "reserved_hotkey:logind_sak"},
        {"Ctrl+Alt+Escape", "reserved_hotkey:kde_kill_window"},
        {"Ctrl+Alt+Shift+PageDown", "reserved_hotkey:kde_power"},
        {"Meta+L", "reserved_hotkey:lock"},
        {"Ctrl+Alt+Left", "reserved_hotkey:gnome_workspace"},
        {"Ctrl+Alt+T", "reserved_hotkey:gnome_terminal"},
        {"Shift+Meta+3", "reserved_hotkey:mac_screenshot"},
        {"Ctrl+Meta+Space", "reserved_hotkey:mac_emoji"},
        {"Ctrl+Alt+Shift+T", nullptr},
        {"Ctrl+Shift+T", "bad_hotkey"},
        {"Ctrl+Shift+F5", nullptr},
        {"Alt+Shift+3", nullptr},
        {"Ctrl+F5", "bad_hotkey"},
        {"F5", "bad_hotkey"},
        {"Ctrl+Alt", "bad_hotkey"},
        {"Ctrl+A+B", "bad_hotkey"},
        {"Ctrl+Alt+F25", "bad_hotkey"},
        {"Ctrl+Alt+F0", "bad_hotkey"},
        {"Mod+A", "bad_hotkey"},
        {"Ctrl+Alt+Shift+Space", "bad_hotkey"},
        {"Ctrl+Alt+Shift+Tab", "reserved_hotkey:gnome_panels"},
        {"Ctrl+Alt+Meta+Enter", "bad_hotkey"},
        {"   ", nullptr},
        {"", nullptr},
        {" ctrl + alt + shift + k ", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = hotkey_is_reserved(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.text << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(Hotkeys, ShortcutBindsAreNullUntilSet) {
    EXPECT_EQ(shortcut_binds_json(shortcut_binds_current()).dump(), "null");
    shortcut_binds_set(std::vector<ShortcutBind>{{3, "Ctrl+Alt+Shift+1", "scene", true}});
    EXPECT_EQ(shortcut_binds_json(shortcut_binds_current()).dump(),
              R"([{"scene":3,"hotkey":"Ctrl+Alt+Shift+1","assigned":"scene","ok":true}])");
    shortcut_binds_set(std::nullopt);
}

}  // namespace
}  // namespace hotkeys_test
