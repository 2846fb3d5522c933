#include <gtest/gtest.h>

#include "app/src/link/caps/desktop_probes.hpp"
#include "app/src/link/caps/fixes.hpp"
#include "app/src/link/caps/input_probes.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "core/src/net/service_address.hpp"

namespace caps_schedule_fixes_test {
namespace {

using namespace velorn::core::link::caps_registry;
using namespace std::chrono_literals;
namespace app_caps = velorn::app::link::caps;

TEST(PublishSchedule, SpacingBackOffAndNamedDelays) {
    const Instant t0{};
    PublishSchedule s;
    s.start(t0, 11);
    EXPECT_TRUE(s.pending());
    EXPECT_EQ(s.earliest_attempt(t0), t0);  // nothing attempted yet: at once

    // Consecutive failures without a named delay: 30, 60, 120, 240, 480, 600, 600 s.
    std::vector<std::chrono::seconds> got;
    for (int i = 0; i < 7; ++i) got.push_back(s.on_failure(t0, {"server_error", std::nullopt}));
    EXPECT_EQ(got, (std::vector<std::chrono::seconds>{30s, 60s, 120s, 240s, 480s, 600s, 600s}));
    EXPECT_EQ(s.earliest_attempt(t0), t0 + 600s);

    s.on_success(t0, 11);
    EXPECT_FALSE(s.pending());
    EXPECT_EQ(s.failures(), 0u);
    EXPECT_EQ(s.on_failure(t0, {"server_error", std::nullopt}), 30s);

    const struct {
        CapsApiError error;
        std::chrono::seconds wait;
    } named[] = {
        {{"no_key", std::nullopt}, 300s},      {{"unauthorized", std::nullopt}, 60s}, {{"not_ready", std::nullopt}, 60s},
        {{"rate_limited", 1s}, 30s},           {{"rate_limited", 600s}, 600s},
    };
    for (const auto& n : named) EXPECT_EQ(PublishSchedule().on_failure(t0, n.error), n.wait) << n.error.code;

    // A change right after a success waits for the spacing; one that only moved the time does not count.
    PublishSchedule p;
    p.start(t0, 1);
    p.on_success(t0 + 5s, 1);
    p.set_current(1);
    EXPECT_FALSE(p.pending());
    p.set_current(2);
    EXPECT_TRUE(p.pending());
    EXPECT_EQ(p.earliest_attempt(t0 + 6s), t0 + 35s);
    EXPECT_EQ(p.wake_time(t0 + 6s), t0 + 35s);
    p.on_success(t0 + 35s, 2);
    p.republish(2);
    EXPECT_TRUE(p.pending());
}

TEST(PublishSchedule, ASignInEndsOnlyTheWaitOwedToMissingCredentials) {
    const Instant t0{};
    PublishSchedule waiting;
    waiting.start(t0, 1);
    waiting.on_failure(t0, {"not_ready", std::nullopt});
    EXPECT_EQ(waiting.earliest_attempt(t0 + 5s), t0 + 60s);
    waiting.credentials_changed();
    EXPECT_EQ(waiting.earliest_attempt(t0 + 5s), t0 + 5s);  // that attempt sent nothing: no spacing

    for (const char* code : {"server_error", "unauthorized", "no_key"}) {
        PublishSchedule s;
        s.start(t0, 1);
        const auto wait = s.on_failure(t0, {code, std::nullopt});
        s.credentials_changed();
        EXPECT_EQ(s.earliest_attempt(t0 + 5s), t0 + wait) << code;
    }
}

TEST(InputProbes, SessionFactsThenSettings) {
    app_caps::InputProbeFacts f;
    auto code = [](const Cap& c) {
        if (auto* u = std::get_if<CapUnsupported>(&c)) return u->reason.code;
        if (std::holds_alternative<CapDisabled>(c)) return std::string("disabled");
        if (std::holds_alternative<CapSupported>(c)) return std::string("supported");
        return std::string("?");
    };
    EXPECT_EQ(code(app_caps::kvm_probe_input_control(f)), "kvm_off");
    EXPECT_EQ(code(app_caps::kvm_probe_clip_text(f)), "kvm_off");
    f.injection = false;
    EXPECT_EQ(code(app_caps::kvm_probe_input_controlled(f)), "x11_no_xtest");
    f.session_reason = "no_display";
    EXPECT_EQ(code(app_caps::kvm_probe_input_control(f)), "no_display");
    f.session_reason = "wayland_portal_env";
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::kvm_probe_input_control(f)).fix, (Fix{Fix::Kind::RestartPortal, ""}));
    f.session_reason = "";
    EXPECT_EQ(code(app_caps::kvm_probe_input_controlled(f)), "");
    f.session_reason.reset();
    f.injection = true;
    f.settings = app_caps::KvmSettingsView{false, true, true, 4294967295u};
    EXPECT_EQ(code(app_caps::kvm_probe_input_control(f)), "disabled");
    EXPECT_EQ(code(app_caps::kvm_probe_input_controlled(f)), "supported");
    EXPECT_EQ(std::get<CapSupported>(app_caps::kvm_probe_clip_text(f)).detail.at("maxKiB"), "4294967295");
    f.settings = app_caps::KvmSettingsView{false, false, true, 0};
    EXPECT_EQ(code(app_caps::kvm_probe_clip_text(f)), "disabled");
}

TEST(DesktopMappings, ScreenSoundAndMicrophone) {
    app_caps::DesktopFacts f;
    f.session_type = "x11";
    f.screen_env = CapUnsupported{{"no_display", {}}, std::nullopt};
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::screen_send_cap(f)).reason.code, "no_display");
    f.screen_env.reset();
    const Cap no_encoder = app_caps::screen_send_cap(f);
    EXPECT_EQ(std::get<CapUnsupported>(no_encoder).reason.code, "linux_no_h264_encoder");
    EXPECT_EQ(app_caps::screen_borderless_cap(f), no_encoder);  // takes over the sending state
    f.encoders = {"x264"};
    EXPECT_EQ(std::get<CapSupported>(app_caps::screen_send_cap(f)).detail.at("encoder"), "x264");
    f.sound.error = "server_unreachable";
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::audio_cap(CapKey::AudioPlay, f)).reason.params.at("detail"),
              "server_unreachable");
    // Ducking mutes other programs' playback on the default output: nothing to mute without a server.
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::audio_cap(CapKey::AudioDuckSelf, f)).reason.code,
              "audio_no_output_device");
    f.sound = {true, "", "pulse 16", true, false};
    EXPECT_TRUE(std::holds_alternative<CapSupported>(app_caps::audio_cap(CapKey::AudioPlay, f)));
    EXPECT_EQ(std::get<CapSupported>(app_caps::audio_cap(CapKey::AudioDuckSelf, f)).detail.at("via"), "session_mute");
    // The local mute route: the stored self-test answer for the default output decides.
    struct Route {
        std::optional<bool> selftest;
        const char* route;
    };
    for (const auto& r : {Route{std::nullopt, "pending_selftest"}, Route{true, "endpoint_mute"}, Route{false, "redirect"}}) {
        f.mute_selftest = r.selftest;
        EXPECT_EQ(std::get<CapSupported>(app_caps::audio_cap(CapKey::AudioMuteLocal, f)).detail.at("route"), r.route);
        EXPECT_EQ(std::get<CapSupported>(app_caps::audio_cap(CapKey::AudioSend, f)).detail.at("route"), r.route);
    }
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::mic_send_cap(f)).reason.params.at("detail"), "none");
    EXPECT_TRUE(std::holds_alternative<CapSupported>(app_caps::mic_virtual_cap(f)));
    f.screen_env = CapUnsupported{{"wayland_no_screen_capture", {{"desktop", "GNOME"}}}, std::nullopt};
    EXPECT_EQ(std::get<CapUnsupported>(app_caps::screen_send_cap(f)).reason.code, "wayland_no_screen_capture");
}

TEST(Fixes, OpenOnlyWhatThisSystemCanOpen) {
    const auto saved = velorn::core::net::service_address();
    velorn::core::net::set_service_address({"https://api.velorn.test", "velorn.test"});
    struct Restore {
        velorn::core::net::ServiceAddress address;
        ~Restore() { velorn::core::net::set_service_address(address); }
    } restore{saved};
    std::vector<std::string> opened;
    bool shell_ok = true;
    app_caps::OpenUrl open = [&](const std::string& url) {
        opened.push_back(url);
        return shell_ok;
    };
    const struct {
        Fix fix;
        const char* outcome;  // "" success
    } cases[] = {
        {{Fix::Kind::RequestPermission, "winMicrophone"}, "fix_unavailable"},
        {{Fix::Kind::RequestPermission, "winmicrophone"}, "fix_unavailable"},
        {{Fix::Kind::RequestPermission, "macAccessibility"}, "fix_unavailable"},  // never success without acting
        {{Fix::Kind::RequestPermission, "portalInputCapture"}, "fix_in_feature"},
        {{Fix::Kind::RequestPermission, "portal"}, "fix_in_feature"},
        {{Fix::Kind::RequestPermission, "porta"}, "fix_unavailable"},
        {{Fix::Kind::OpenSettings, "win:privacy-webcam"}, "fix_unavailable"},
        {{Fix::Kind::OpenSettings, "linux:sound"}, ""},
        {{Fix::Kind::OpenSettings, "linux:a/b"}, "fix_unavailable"},
        {{Fix::Kind::RestartPortal, ""}, "fix_unavailable"},
        {{Fix::Kind::InstallPackage, "xdg-desktop-portal-gnome"}, "fix_manual"},
        {{Fix::Kind::UpdateApp, ""}, "fix_manual"},
        {{Fix::Kind::InstallComponent, "x"}, "fix_manual"},
        {{Fix::Kind::UpdateOs, "GNOME 45"}, ""},
        {{Fix::Kind::Docs, "https://help.velorn.test/a"}, ""},
        {{Fix::Kind::Docs, "http://help.velorn.test/a"}, "fix_unavailable"},
    };
    for (const auto& c : cases) {
        auto r = app_caps::caps_fix_apply(c.fix, open);
        EXPECT_EQ(r ? std::string() : r.error(), c.outcome) << c.fix.value;
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"https://velorn.test/help/link/linux-sound",
                                                "https://velorn.test/help/link/linux-system-update",
                                                "https://help.velorn.test/a"}));
    shell_ok = false;
    EXPECT_EQ(app_caps::caps_fix_apply({Fix::Kind::Docs, "https://velorn.test/x"}, open).error(), "fix_failed");
}

}  // namespace
}  // namespace caps_schedule_fixes_test
