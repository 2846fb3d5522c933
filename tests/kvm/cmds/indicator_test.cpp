// The tray as the KVM's indicator: title, menu and badge for each state and language, the badge's
// geometry, a refresh through the shell's tray (each badge drawn under its own key) with "kvm:state"
// to the main window, and the KVM menu items reaching the controller (a test double of it).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/kvm/indicator.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/tray_menu.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_indicator_test {
namespace {

using namespace velorn;
using app::kvm::KvmBadge;
using app::kvm::KvmTrayStatus;
using nlohmann::json;

std::vector<std::string> ids_of(const std::vector<shell::TrayItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id.empty() ? "-" : i.id);
    return out;
}

TEST(KvmIndicator, TitleMenuAndBadgeByState) {
    const struct {
        const char* name;
        KvmTrayStatus status;
        bool english;
        std::string title;
        std::vector<std::string> ids;
        std::optional<KvmBadge::Shape> badge;
    } cases[] = {
        {"Off", {"off", std::nullopt, false}, true, "Velorn Omnidesk", {"show", "-", "quit"}, std::nullopt},
        {"OffPaused", {"off", std::nullopt, true}, false, "Velorn Omnidesk", {"show", "kvm_rearm", "-", "quit"}, std::nullopt},
        {"ArmedPaused", {"armed", std::nullopt, true}, true, "Keyboard & mouse sharing: ready",
         {"show", "kvm_rearm", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Disc},
        {"ArmedTurkish", {"armed", std::nullopt, false}, false, "Klavye & fare paylaşımı: hazır",
         {"show", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Disc},
        {"RemoteWithoutName", {"remote", std::nullopt, false}, true, "Velorn Omnidesk",
         {"show", "kvm_back", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Frame},
        {"Remote", {"remote", std::string("Laptop"), false}, false, "Uzakta: Laptop",
         {"show", "kvm_back", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Frame},
        {"Controlled", {"controlled", std::string("Desk"), false}, true,
         "Being controlled by Desk · Stop: Ctrl+Alt+Shift+F12", {"show", "kvm_stop", "kvm_settings", "-", "quit"},
         KvmBadge::Shape::Frame},
        {"ControlledTurkish", {"controlled", std::string("Desk"), false}, false,
         "Kontrol ediliyor: Desk · Durdur: Ctrl+Alt+Shift+F12", {"show", "kvm_stop", "kvm_settings", "-", "quit"},
         KvmBadge::Shape::Frame},
        // A peer's name cannot reverse, hide or push out the stop keys that follow it.
        {"ControlledBidiName", {"controlled", std::string("Desk\u202e\n"), false}, true,
         "Being controlled by Desk<U+202E><U+000A> · Stop: Ctrl+Alt+Shift+F12",
         {"show", "kvm_stop", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Frame},
        {"ControlledLongName", {"controlled", std::string(300, 'w'), false}, true,
         "Being controlled by " + std::string(28, 'w') + "\u2026 · Stop: Ctrl+Alt+Shift+F12",
         {"show", "kvm_stop", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Frame},
        {"RemoteBidiName", {"remote", std::string("\u202eLaptop"), false}, false, "Uzakta: <U+202E>Laptop",
         {"show", "kvm_back", "kvm_settings", "-", "quit"}, KvmBadge::Shape::Frame},
    };
    for (const auto& c : cases) {
        const auto view = app::kvm::kvm_tray_view(c.status, c.english);
        EXPECT_EQ(view.title, c.title) << c.name;
        EXPECT_EQ(ids_of(view.items), c.ids) << c.name;
        EXPECT_EQ(view.items.front().text, c.english ? "Open Velorn" : "Velorn'yı Aç") << c.name;
        EXPECT_EQ(view.items.back().text, c.english ? "Quit" : "Çıkış") << c.name;
        EXPECT_EQ(view.badge ? std::optional(view.badge->shape) : std::nullopt, c.badge) << c.name;
    }
}

TEST(KvmIndicator, StatusRecordsAsTheTrayReadsThem) {
    const struct {
        const char* json;
        const char* state;
        std::optional<std::string> peer;
        bool paused;
    } cases[] = {
        {R"({"state":"controlled","peer":{"deviceId":4,"name":"Desk","platform":"linux"},"edgePausedUntil":null})",
         "controlled", "Desk", false},
        {R"({"state":"armed","peer":null,"edgePausedUntil":1700000030000})", "armed", std::nullopt, true},
        {R"({"state":"remote","peer":{"name":7}})", "remote", std::nullopt, false},
        {R"({"state":"flying"})", "off", std::nullopt, false},
        {R"([1,2])", "off", std::nullopt, false},
        {"not json", "off", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto s = app::kvm::kvm_tray_status(c.json);
        EXPECT_EQ(s.state, c.state) << c.json;
        EXPECT_EQ(s.peer_name, c.peer) << c.json;
        EXPECT_EQ(s.edge_paused, c.paused) << c.json;
    }
}

shell::TrayPixels blank(int w, int h) { return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w * h * 4), 0)}; }

bool painted(const shell::TrayPixels& p, int x, int y) { return p.rgba[static_cast<std::size_t>((y * p.width + x) * 4 + 3)] == 255; }

TEST(KvmIndicator, BadgeGeometry) {
    const KvmBadge frame{KvmBadge::Shape::Frame, 30, 136, 229, "f"};
    auto small = blank(16, 16);
    app::kvm::kvm_badge_paint(small, frame);  // 16 / 10 is 1, raised to 2
    EXPECT_TRUE(painted(small, 1, 8));
    EXPECT_FALSE(painted(small, 2, 8));
    EXPECT_TRUE(painted(small, 14, 8));
    EXPECT_FALSE(painted(small, 13, 8));
    EXPECT_EQ(small.rgba[0], 30);
    EXPECT_EQ(small.rgba[1], 136);
    EXPECT_EQ(small.rgba[2], 229);
    auto wide = blank(64, 32);
    app::kvm::kvm_badge_paint(wide, frame);  // 64 / 10 = 6
    EXPECT_TRUE(painted(wide, 30, 5));
    EXPECT_FALSE(painted(wide, 30, 6));
    EXPECT_TRUE(painted(wide, 30, 26));
    EXPECT_FALSE(painted(wide, 30, 25));
    EXPECT_TRUE(painted(wide, 58, 16));
    EXPECT_FALSE(painted(wide, 57, 16));

    auto disc = blank(16, 16);
    app::kvm::kvm_badge_paint(disc, {KvmBadge::Shape::Disc, 46, 160, 67, "d"});  // centre (13, 13), radius 2
    int count = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) count += painted(disc, x, y) ? 1 : 0;
    EXPECT_EQ(count, 13);  // the lattice points within distance 2
    EXPECT_TRUE(painted(disc, 13, 11));
    EXPECT_TRUE(painted(disc, 15, 13));
    EXPECT_FALSE(painted(disc, 15, 15));
    // A size that does not fit its pixels is left alone.
    shell::TrayPixels odd{4, 4, std::vector<std::uint8_t>(10, 0)};
    app::kvm::kvm_badge_paint(odd, frame);
    EXPECT_EQ(odd.rgba, std::vector<std::uint8_t>(10, 0));
}

TEST(KvmIndicator, RefreshUpdatesTheTrayAndTellsTheMainWindow) {
    test::AppHarness h;
    if (!h.shell().tray_spec()) {
        ASSERT_TRUE(app::lib::build_tray(h.app()));
    }
    h.shell().set_tray_default_pixels(blank(16, 16));
    app::lib::set_ui_lang("en-US");
    const std::string armed = R"({"state":"armed","peer":null,"edgePausedUntil":null})";
    app::kvm::kvm_indicator_refresh(h.app(), armed);
    app::lib::set_ui_lang("TR");
    const std::string off = R"({"state":"off","peer":null,"edgePausedUntil":null})";
    app::kvm::kvm_indicator_refresh(h.app(), off);

    const auto updates = h.shell().tray_updates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].title, "Keyboard & mouse sharing: ready");
    EXPECT_EQ(updates[0].icon_key, "kvm-armed");
    ASSERT_EQ(updates[0].icon.width, 16);
    EXPECT_TRUE(painted(updates[0].icon, 13, 13));
    ASSERT_TRUE(updates[0].items);
    EXPECT_EQ(ids_of(*updates[0].items), (std::vector<std::string>{"show", "kvm_settings", "-", "quit"}));
    EXPECT_EQ(updates[1].title, "Velorn Omnidesk");
    EXPECT_EQ(updates[1].icon_key, "");  // the plain icon
    EXPECT_EQ((*updates[1].items)[0].text, "Velorn'yı Aç");

    const auto events = h.shell().emitted_named("kvm:state");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].target.kind, shell::EventTarget::Kind::Label);
    EXPECT_EQ(events[0].target.value, "main");
    EXPECT_EQ(json::parse(events[1].payload), json::parse(off));
    // Without a controller, the status is the last record the refresh stored.
    EXPECT_EQ(json::parse(h.call("kvm_status").json), json::parse(off));
}

TEST(KvmIndicator, MenuItemsReachTheController) {
    test::AppHarness h;
    if (!h.shell().tray_spec()) {
        ASSERT_TRUE(app::lib::build_tray(h.app()));
    }
    std::vector<std::string> seen;
    app::kvm::KvmControllerHooks hooks;
    hooks.emergency_rearm = [&] { seen.push_back("rearm"); return true; };
    hooks.switch_to = [&](std::optional<std::int64_t> id) -> std::optional<core::ctx::Pending<Result<>>> {
        seen.push_back(id ? "switch" : "switch local");
        return std::nullopt;
    };
    hooks.stop_control = [&](std::string source) { seen.push_back("stop " + source); return true; };
    h.app().states().get<app::kvm::KvmShared>()->set_hooks(hooks);
    for (const char* id : {"kvm_rearm", "kvm_back", "kvm_stop", "kvm_whatever", "kvm", "kv"}) h.shell().tray_menu(id);
    EXPECT_EQ(seen, (std::vector<std::string>{"rearm", "switch local", "stop tray"}));
}

}  // namespace
}  // namespace kvm_indicator_test
