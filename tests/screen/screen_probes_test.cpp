// Whether this device can send its screen: the environment check, the screen_send and
// screen_borderless states, and the monitors offered for capture.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/src/link/media/screen/probes.hpp"
#include "platform/fake/fixed_screen_system.hpp"

namespace velorn::app::link::media::screen {
namespace screen_probes_test {

using platform::screen::CaptureMonitor;
using platform::screen::FixedScreenSystem;

const CaptureMonitor k_left{"MON-3588ee", "left", 0, 0, 1920, 1080, true};
const CaptureMonitor k_right{"ABC1234-dc63d9", "right", 1920, 0, 1280, 1024, false};

cr::Cap unsupported(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{cr::Reason{std::move(code), std::move(params)}, std::nullopt};
}

TEST(ScreenEnvCheck, AnswersWhyCaptureCannotWorkHere) {
    struct Case {
        const char* what;
        std::shared_ptr<platform::screen::ScreenSystem> system;
        std::optional<cr::Cap> want;
    } cases[] = {
        {"two monitors", std::make_shared<FixedScreenSystem>(std::vector{k_left, k_right}), std::nullopt},
        {"no monitor", std::make_shared<FixedScreenSystem>(std::vector<CaptureMonitor>{}), unsupported("x11_no_monitors")},
        {"no shared memory", std::make_shared<FixedScreenSystem>(std::vector{k_left}, "x11_no_shm"), unsupported("x11_no_shm")},
        {"no display", std::make_shared<FixedScreenSystem>(std::vector{k_left}, "no_display"), unsupported("no_display")},
        {"wayland", platform::screen::linux_screen_system({"wayland", "wayland-0", ":0"}),
         unsupported("wayland_no_screen_capture", {{"desktop", "GNOME"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(screen_env_check(*c.system, std::string("GNOME")), c.want) << c.what;
}

TEST(ScreenSendCheck, StatesFromTheCheckAndTheEncoders) {
    const cr::StringMap software = {{"capture", "x11_shm"}, {"codecs", "h264"},     {"cursor", "separate"},
                                    {"encoder", "openh264"}, {"hardware", "false"}, {"maxFps", "60"},
                                    {"warning", "no_hw_encoder_software_fallback"}};
    cr::StringMap hardware = software;
    hardware.erase("warning");
    hardware["encoder"] = "libavcodec:h264_vaapi";
    hardware["hardware"] = "true";
    cr::StringMap cut = software;
    cut["encoder"] = std::string(48, 'e');
    struct Case {
        const char* what;
        std::optional<cr::Cap> env;
        std::vector<std::string> encoders;
        cr::Cap want;
    } cases[] = {
        {"software first", std::nullopt, {"openh264", "x264"}, cr::CapSupported{software}},
        {"hardware first", std::nullopt, {"libavcodec:h264_vaapi", "openh264"}, cr::CapSupported{hardware}},
        {"a 60-character name", std::nullopt, {std::string(60, 'e')}, cr::CapSupported{cut}},
        {"no encoder", std::nullopt, {},
         cr::CapUnsupported{{"linux_no_h264_encoder", {}}, cr::Fix{cr::Fix::Kind::InstallPackage, "libopenh264-7"}}},
        {"the check first", unsupported("x11_no_randr"), {"openh264"}, unsupported("x11_no_randr")},
    };
    for (const auto& c : cases) {
        const auto send = screen_send_check(c.env, c.encoders);
        EXPECT_EQ(send, c.want) << c.what;
        const auto borderless = screen_borderless_check(send);
        if (std::holds_alternative<cr::CapSupported>(send))
            EXPECT_EQ(borderless, (cr::Cap{cr::CapSupported{{{"via", "x11_shm"}}}})) << c.what;
        else
            EXPECT_EQ(borderless, send) << c.what;
    }
}

TEST(CaptureMonitors, AsListedOrNone) {
    EXPECT_EQ(capture_monitors(FixedScreenSystem({k_left, k_right})), (std::vector{k_left, k_right}));
    EXPECT_TRUE(capture_monitors(FixedScreenSystem({k_left}, "no_display")).empty());
}

}  // namespace screen_probes_test
}  // namespace velorn::app::link::media::screen
