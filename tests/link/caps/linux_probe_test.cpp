#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <xcb/xcb.h>

#include "app/src/link/caps/desktop_probes.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/platform_record.hpp"
#include "platform/linux/linux_desktop_probe.hpp"
#include "platform/linux/linux_system_info.hpp"
#include "platform/include/screen/screen_capture.hpp"

namespace caps_linux_probe_test {
namespace {

using namespace velorn::core::link::caps_registry;
namespace app_caps = velorn::app::link::caps;

// The display's extensions as xdpyinfo lists them; none when it cannot run.
std::optional<std::string> xdpyinfo_extensions() {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("xdpyinfo -queryExtensions 2>/dev/null", "r"), ::pclose);
    if (!pipe) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    if (out.find("number of extensions") == std::string::npos) return std::nullopt;
    return out;
}

// A connection held for a test's length, as the toolkit's is in the application. An X server resets
// when its last client leaves, and a probe connecting during that reset is refused; in a desktop
// session the server always has clients.
class HeldDisplay {
public:
    HeldDisplay() : m_lib(::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL)) {
        if (!m_lib) return;
        auto connect = reinterpret_cast<decltype(&xcb_connect)>(::dlsym(m_lib, "xcb_connect"));
        auto has_error = reinterpret_cast<decltype(&xcb_connection_has_error)>(::dlsym(m_lib, "xcb_connection_has_error"));
        m_disconnect = reinterpret_cast<decltype(&xcb_disconnect)>(::dlsym(m_lib, "xcb_disconnect"));
        if (!connect || !has_error || !m_disconnect || !std::getenv("DISPLAY")) return;
        // Another client of a shared server may have just left: a reset refuses connections briefly.
        for (int attempt = 0; attempt < 50; ++attempt) {
            m_connection = connect(nullptr, nullptr);
            if (m_connection && !has_error(m_connection)) return;
            if (m_connection) m_disconnect(m_connection);
            m_connection = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~HeldDisplay() {
        if (m_connection) m_disconnect(m_connection);
        if (m_lib) ::dlclose(m_lib);
    }
    HeldDisplay(const HeldDisplay&) = delete;
    HeldDisplay& operator=(const HeldDisplay&) = delete;

private:
    void* m_lib;
    decltype(&xcb_disconnect) m_disconnect = nullptr;
    xcb_connection_t* m_connection = nullptr;
};

bool listed(const std::string& text, const char* name) {
    return text.find(std::string("    ") + name + "  ") != std::string::npos ||
           text.find(std::string("    ") + name + "\n") != std::string::npos;
}

TEST(LinuxDesktopProbe, ReportsTheExtensionsTheDisplayHas) {
    const HeldDisplay session;
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    auto extensions = xdpyinfo_extensions();
    if (!extensions) GTEST_SKIP() << "xdpyinfo cannot read the display";
    velorn::platform::LinuxDesktopProbe probe;
    (void)probe.display();  // a second look finds the display as the first left it
    const auto facts = probe.display();
    ASSERT_TRUE(facts.opened) << facts.error;
    EXPECT_EQ(facts.xtest, listed(*extensions, "XTEST"));
    EXPECT_EQ(facts.shm, listed(*extensions, "MIT-SHM"));
    EXPECT_EQ(facts.damage, listed(*extensions, "DAMAGE"));
    EXPECT_EQ(facts.fixes, listed(*extensions, "XFIXES"));
    EXPECT_EQ(facts.xinput2, listed(*extensions, "XInputExtension"));
}

TEST(LinuxDesktopProbe, ProbesOnSeveralThreadsAtOnce) {
    const HeldDisplay session;
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    // The publisher's re-check and a command's may look at the display at the same time.
    velorn::platform::LinuxDesktopProbe probe;
    const auto expected = probe.display();
    ASSERT_TRUE(expected.opened) << expected.error;
    std::vector<velorn::platform::DisplayFacts> seen(4);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> threads;
        for (auto& s : seen) threads.emplace_back([&probe, &s] { s = probe.display(); });
        for (auto& t : threads) t.join();
        for (const auto& s : seen) {
            EXPECT_TRUE(s.opened) << s.error;
            EXPECT_EQ(s.xinput2, expected.xinput2);
            EXPECT_EQ(s.shm, expected.shm);
        }
    }
}

TEST(LinuxDesktopProbe, WithoutADisplaySaysSo) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    const auto facts = velorn::platform::LinuxDesktopProbe().display();
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    EXPECT_FALSE(facts.opened);
    EXPECT_EQ(facts.error, "no_display");
}

TEST(LinuxDesktopProbe, FindsTheInstalledEncodersAndAnswersAboutSoundInTime) {
    velorn::platform::LinuxDesktopProbe probe;
    const auto encoders = probe.h264_encoders();
    const bool x264 = std::find(encoders.begin(), encoders.end(), "x264") != encoders.end();
    void* lib = ::dlopen("libx264.so.164", RTLD_NOW);
    EXPECT_EQ(x264, lib != nullptr);
    if (lib) ::dlclose(lib);
    const auto sound = probe.sound(std::chrono::milliseconds(1500));
    EXPECT_EQ(sound.reachable, sound.error.empty());
}

TEST(LinuxProbeRun, EveryFeatureHasAState) {
    const HeldDisplay session;
    velorn::core::link::session::LinkState state;
    caps_registry_init(state);
    app_caps::AppProbeEnv env;
    env.desktop = std::make_shared<velorn::platform::LinuxDesktopProbe>();
    env.system = std::make_shared<velorn::platform::LinuxSystemInfo>();
    env.screen = velorn::platform::screen::linux_screen_system();
    app_caps::caps_register_app_probes(state, env);
    const auto record = probe_platform_caps(state.probes(), platform_describe(env.system->facts()), nullptr, "0.3.9", 1);
    EXPECT_EQ(record.features.size(), k_cap_key_names.size());
    for (std::size_t i = 0; i < k_cap_key_names.size(); ++i)
        EXPECT_TRUE(record.features.contains(static_cast<CapKey>(i))) << k_cap_key_names[i];
    EXPECT_EQ(record.features.at(CapKey::ClipFilesSource), (Cap{CapSupported{{{"via", "native"}}}}));
    EXPECT_EQ(record.features.at(CapKey::ClipFilesPaste),
              (Cap{CapSupported{{{"mode", "eager"}, {"why", "lazy_unsupported"}}}}));
    EXPECT_EQ(std::get<CapUnsupported>(record.features.at(CapKey::ClipDragDrop)).reason.code, "not_in_build");
    EXPECT_TRUE(std::holds_alternative<CapSupported>(record.features.at(CapKey::TransportRtc)));
    EXPECT_EQ(std::get<CapUnsupported>(record.features.at(CapKey::ScreenView)).reason.code, "view_probe_pending");
    auto monitors = env.screen->monitors();
    EXPECT_EQ(std::holds_alternative<CapSupported>(record.features.at(CapKey::ScreenSend)),
              monitors && !monitors->empty() && !env.desktop->h264_encoders().empty());
}

}  // namespace
}  // namespace caps_linux_probe_test
