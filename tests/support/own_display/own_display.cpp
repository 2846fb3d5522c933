// Linked into the test executables whose cases press, type, grab or map windows for themselves (see
// VELORN_TEST_OWN_DISPLAY in tests/CMakeLists.txt): their process runs on an Xvfb of its own, started
// before the first case, so that no window another test maps over theirs, no grab another client holds
// and no key or pointer move another test makes reaches them on a display they would otherwise share.
//
// The server ends with the process, not with the cases: GTK and WebKit stay connected until the process
// exits, and a server gone under them ends it with an X error. A shell between the test and the server
// stops the server once its standard input, a pipe only this process holds (close-on-exec), ends: at the
// process's exit, or when it is killed at its time limit (support/own_display/server_watch.hpp). The
// server cannot wait for its last client to go instead: a session bus GTK launched through it
// (dbus-launch) ends only when the server does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/own_display/server_watch.hpp"

namespace velorn::test {
namespace own_display {

constexpr const char* k_xvfb = "/usr/bin/Xvfb";

class OwnDisplay final : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::access(k_xvfb, X_OK) != 0) return;  // the cases use $DISPLAY, or skip without one
        const auto began = std::chrono::steady_clock::now();
        auto xvfb = spawn_server_until_input_ends(
            {k_xvfb, "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"});
        ASSERT_TRUE(xvfb) << xvfb.error().text();
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(std::chrono::seconds(30));
        ASSERT_TRUE(number) << "Xvfb gave no display number: " << number.error().text();
        const std::string display = ":" + *number;
        ::setenv("DISPLAY", display.c_str(), 1);
        ::unsetenv("XAUTHORITY");       // a server of the test's own asks for no cookie
        ::unsetenv("WAYLAND_DISPLAY");  // GTK would take a compositor over X11
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::fprintf(stderr, "own display %s (up in %lld ms)\n", display.c_str(), static_cast<long long>(took.count()));
    }
    void TearDown() override {
        // Left running to the process's end, when its input closes (above).
        if (m_xvfb) (void)m_xvfb.release();
    }

  private:
    std::unique_ptr<ChildProcess> m_xvfb;
};

[[maybe_unused]] const auto* const k_own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace own_display
}  // namespace velorn::test
