// The controller's hotkeys through the application's X11 capture: chords typed with xdotool reach
// their bindings (a device, a number of the order chord, back), a chord bound later is taken once the
// controller hands it over, and unbound or scene-owned chords typed here post nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "app/src/kvm/input_wiring.hpp"
#include "core/src/kvm/ctl/hotkey/binds.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::app::kvm {
namespace hotkey_route_test {

namespace ctl = core::kvm::ctl;
using test::core_task::eventually;

bool xdotool(const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; }

// What the router posted, as text ("device 7", "number 3", "back", "scene 4").
class Posted {
public:
    ctl::CtlPost post() {
        return [this](ctl::KvmEvent e) {
            std::string text;
            if (const auto* h = std::get_if<ctl::ev::HotkeySwitch>(&e)) {
                text = h->device ? "device " + std::to_string(*h->device) : "back";
            } else if (const auto* n = std::get_if<ctl::ev::NumberHotkey>(&e)) {
                text = "number " + std::to_string(n->n);
            } else if (const auto* s = std::get_if<ctl::ev::SceneHotkey>(&e)) {
                text = "scene " + std::to_string(s->scene);
            } else {
                return true;
            }
            std::lock_guard lock(m_mutex);
            m_texts.push_back(std::move(text));
            return true;
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

class HotkeyRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        if (std::system("command -v xdotool > /dev/null") != 0) GTEST_SKIP() << "xdotool is not installed";
    }
    void TearDown() override {
        if (capture) capture->stop();
    }
    void bind(const core::kvm::session::Hotkeys& keys, const std::vector<ctl::SceneKey>& scenes) {
        std::lock_guard lock(shared->route.mutex);
        shared->route.state.bindings = ctl::hotkey::kvm_hotkey_binds_build(keys, scenes);
    }

    std::shared_ptr<ctl::CtlShared> shared = std::make_shared<ctl::CtlShared>();
    Posted posted;
    std::shared_ptr<ctl::CapturePort> capture;
};

TEST_F(HotkeyRouteTest, TypedChordsReachTheirBindings) {
    core::kvm::session::Hotkeys keys;  // back Ctrl+Alt+Shift+0, order Ctrl+Alt+Shift
    keys.devices = {{"7", "Ctrl+Alt+Shift+K"}};
    bind(keys, {{4, "Ctrl+Alt+Shift+5"}});
    auto opened = kvm_capture_open(ctl::k_capture_full, shared, posted.post());
    ASSERT_TRUE(opened) << opened.error();
    capture = *opened;

    ASSERT_TRUE(xdotool("key ctrl+alt+shift+k key ctrl+alt+shift+3 key ctrl+alt+shift+0"));
    ASSERT_TRUE(eventually([&] { return posted.texts().size() >= 3; })) << posted.texts().size();
    EXPECT_EQ(posted.texts(), (std::vector<std::string>{"device 7", "number 3", "back"}));

    // Unbound, a lone letter, and the number a scene owns (its own shortcut's while the keyboard is
    // here): nothing. Then a device hotkey added later, taken once the controller hands it over.
    ASSERT_TRUE(xdotool("key ctrl+alt+shift+l key a key ctrl+alt+shift+5"));
    keys.devices["8"] = "Ctrl+Alt+Shift+J";
    bind(keys, {{4, "Ctrl+Alt+Shift+5"}});
    {
        std::vector<ctl::HotkeyBinding> bindings;
        {
            std::lock_guard lock(shared->route.mutex);
            bindings = shared->route.state.bindings;
        }
        capture->hotkeys(ctl::hotkey::kvm_hotkey_grabs(bindings));
    }
    ASSERT_TRUE(xdotool("key ctrl+alt+shift+j"));
    ASSERT_TRUE(eventually([&] { return posted.texts().size() >= 4; }));
    EXPECT_EQ(posted.texts(), (std::vector<std::string>{"device 7", "number 3", "back", "device 8"}));
}

}  // namespace hotkey_route_test
}  // namespace velorn::app::kvm
