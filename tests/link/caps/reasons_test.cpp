#include "core/src/link/caps_registry/reasons.hpp"

#include <gtest/gtest.h>

#include "core/src/link/caps_registry/record_json.hpp"
#include "core/src/net/service_address.hpp"

namespace caps_reasons_test {
namespace {

using namespace velorn::core::link::caps_registry;

std::string code_of(const Cap& cap) {
    if (auto* u = std::get_if<CapUnsupported>(&cap)) return u->reason.code;
    if (auto* n = std::get_if<CapNeedsPermission>(&cap)) return n->reason.code;
    return "";
}

TEST(WaylandDesktops, ClassesPackagesAndReasons) {
    const struct {
        std::optional<std::string> name;
        int cls;
        std::optional<std::string> package;
        const char* input_capture;
        const char* remote_desktop;
    } cases[] = {
        {"ubuntu:GNOME", 0, "xdg-desktop-portal-gnome", "gnome_input_capture_needs_45", "wayland_portal_backend_missing"},
        {"KDE", 1, "xdg-desktop-portal-kde", "kde_input_capture_needs_6_1", "wayland_portal_backend_missing"},
        {"Hyprland", 2, "xdg-desktop-portal-hyprland", "wlroots_no_input_capture", "wlroots_no_remote_desktop"},
        {"sway", 3, "xdg-desktop-portal-wlr", "wlroots_no_input_capture", "wlroots_no_remote_desktop"},
        {"niri", 3, "xdg-desktop-portal-gnome", "wlroots_no_input_capture", "wlroots_no_remote_desktop"},
        {"COSMIC", 4, "xdg-desktop-portal-cosmic", "wayland_no_input_capture", "wlroots_no_remote_desktop"},
        {"x-kde-foo", 5, std::nullopt, "wayland_no_input_capture", "wlroots_no_remote_desktop"},
        {std::nullopt, 5, std::nullopt, "wayland_no_input_capture", "wlroots_no_remote_desktop"},
    };
    for (const auto& c : cases) {
        const std::string label = c.name.value_or("<none>");
        EXPECT_EQ(wayland_desktop_class(c.name), c.cls) << label;
        EXPECT_EQ(wayland_portal_package(c.name), c.package) << label;
        EXPECT_EQ(code_of(caps_wayland_input_capture_reason(c.name)), c.input_capture) << label;
        EXPECT_EQ(code_of(caps_wayland_remote_desktop_reason(c.name, false)), c.remote_desktop) << label;
    }
    const Cap other = caps_wayland_input_capture_reason(std::string(40, 'q'));
    EXPECT_EQ(std::get<CapUnsupported>(other).reason.params.at("desktop"), std::string(32, 'q'));
    EXPECT_EQ(std::get<CapUnsupported>(caps_wayland_input_capture_reason(std::nullopt)).reason.params.size(), 0u);
    const Cap eis = caps_wayland_remote_desktop_reason("GNOME", true);
    EXPECT_EQ(std::get<CapUnsupported>(eis).fix, (Fix{Fix::Kind::UpdateOs, "GNOME 46"}));
    EXPECT_EQ(code_of(caps_wayland_shortcuts_reason("GNOME")), "gnome_global_shortcuts_needs_48");
    EXPECT_EQ(code_of(caps_wayland_shortcuts_reason("sway")), "wayland_no_global_shortcuts");
}

TEST(FailureClasses, WhichFailuresChangeTheRecord) {
    auto un = [](const char* code) { return Cap(CapUnsupported{{code, {}}, std::nullopt}); };
    const Cap perm = CapNeedsPermission{{"win_mic_privacy", {}}, {Fix::Kind::OpenSettings, "win:x"}};
    EXPECT_FALSE(cap_state_counts_as_failure(un("capture_failed")));
    EXPECT_FALSE(cap_state_counts_as_failure(un("connect_timeout")));
    EXPECT_FALSE(cap_state_counts_as_failure(un("peer_offline")));
    EXPECT_TRUE(cap_state_counts_as_failure(un("win_mic_privacy")));
    EXPECT_FALSE(cap_state_counts_as_failure(CapChecking{}));
    EXPECT_FALSE(caps_reason_is_capability_failure(un("consent_denied")));
    EXPECT_TRUE(caps_reason_is_capability_failure(un("mic_no_input_device")));
    EXPECT_FALSE(caps_reason_is_capability_failure(CapDisabled{}));
    EXPECT_TRUE(caps_reason_is_capability_failure(perm));
    // What one viewer's request asked for wrongly: an answer to it, never this device's own state.
    for (const char* code : {"no_common_codec", "too_many_monitors"}) {
        EXPECT_FALSE(cap_state_counts_as_failure(un(code))) << code;
        EXPECT_FALSE(caps_reason_is_capability_failure(un(code))) << code;
    }
    EXPECT_TRUE(caps_android_no_link("Android 14"));
    EXPECT_FALSE(caps_android_no_link("androi"));
    EXPECT_FALSE(caps_android_no_link("windows"));
}

TEST(FixChecks, SettingsTargetsAndDocsAddresses) {
    const auto saved = velorn::core::net::service_address();
    velorn::core::net::set_service_address({"https://api.velorn.test", "velorn.test"});
    struct Restore {
        velorn::core::net::ServiceAddress address;
        ~Restore() { velorn::core::net::set_service_address(address); }
    } restore{saved};
    EXPECT_EQ(caps_settings_target_allowed("win:privacy-microphone"), "ms-settings:privacy-microphone");
    EXPECT_EQ(caps_settings_target_allowed("mac:Privacy_Accessibility"),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    EXPECT_EQ(caps_settings_target_allowed("linux:sound"), "https://velorn.test/help/link/linux-sound");
    for (const char* bad : {"win:", "win:a b", "win:a/b", "win:a.b", "Win:x", "lin:x", "x", ""})
        EXPECT_EQ(caps_settings_target_allowed(bad), std::nullopt) << bad;
    EXPECT_TRUE(caps_docs_url_allowed("https://velorn.test/docs"));
    EXPECT_TRUE(caps_docs_url_allowed("https://help.velorn.test:8443/x?y#z"));
    EXPECT_TRUE(caps_docs_url_allowed("https://www.cable-audio.example/download"));
    for (const char* bad : {"http://velorn.test/", "https://velorn.test.evil.example/", "https://evilvelorn.test/",
                            "https://127.0.0.1/", "not a url", "ftp://velorn.test/"})
        EXPECT_FALSE(caps_docs_url_allowed(bad)) << bad;
}

TEST(RecordJson, FitsTheLimitInTwoStepsAndFingerprintsWithoutTheTime) {
    CapsRecord rec{1, "0.3.9", {"linux", "6.1.0", "x86_64", {}, {}, {}}, {}, 5};
    const std::size_t base = write_app_info(rec).value().size();
    rec.features[CapKey::TransportRtc] = CapSupported{{{"k", std::string(10, 'x')}}};
    const std::size_t with_detail = write_app_info(rec).value().size();
    // Pad the detail until the text is exactly the limit: published as it is.
    rec.features[CapKey::TransportRtc] = CapSupported{{{"k", std::string(10 + (k_caps_json_limit - with_detail), 'x')}}};
    ASSERT_EQ(write_app_info(rec).value().size(), k_caps_json_limit);
    EXPECT_EQ(caps_record_json_fitted(rec).value(), write_app_info(rec).value());
    // One byte more: the details go first.
    rec.features[CapKey::TransportRtc] = CapSupported{{{"k", std::string(11 + (k_caps_json_limit - with_detail), 'x')}}};
    rec.features[CapKey::MicSend] = CapUnsupported{{"m", {{"detail", "kept"}}}, std::nullopt};
    auto fitted = caps_record_json_fitted(rec);
    ASSERT_TRUE(fitted);
    EXPECT_NE(fitted->find(R"("detail":{})"), std::string::npos);
    EXPECT_NE(fitted->find("kept"), std::string::npos);
    // Reason params too large: they go next; beyond that the record is refused.
    rec.features[CapKey::MicSend] = CapUnsupported{{"m", {{"detail", std::string(9000, 'y')}}}, std::nullopt};
    EXPECT_EQ(caps_record_json_fitted(rec)->find("yyy"), std::string::npos);
    rec.features[CapKey::MicSend] = CapUnsupported{{std::string(9000, 'z'), {}}, std::nullopt};
    EXPECT_EQ(caps_record_json_fitted(rec).error(), "caps_too_large");
    EXPECT_LT(base, k_caps_json_limit);

    CapsRecord a{1, "0.3.9", {"linux", "6", "x86_64", {}, {}, {}}, {}, 1};
    CapsRecord b = a;
    b.checked_at = 99;
    EXPECT_EQ(caps_record_fingerprint(a), caps_record_fingerprint(b));
    b.features[CapKey::ClipText] = CapChecking{};
    EXPECT_NE(caps_record_fingerprint(a), caps_record_fingerprint(b));
}

}  // namespace
}  // namespace caps_reasons_test
