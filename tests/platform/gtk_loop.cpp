#include "tests/platform/gtk_loop.hpp"

#include <gtk/gtk.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/platform/session_bus.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test {

bool gtk_display_open() {
    static const bool open = [] {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        private_session_bus();               // so GTK never starts a session bus of its own through X11
        ::setenv("NO_AT_BRIDGE", "1", 1);    // no accessibility bus in tests
        ::setenv("GTK_USE_PORTAL", "0", 1);  // GTK's own choosers, which the tests can answer
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return open;
}

std::string gtk_display_missing() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "no display: DISPLAY is not set";
    return std::string("no display: GTK cannot open DISPLAY=") + display;
}

bool run_gtk_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::optional<std::string> run_serving(const std::string& command, const std::filesystem::path& out) {
    auto child = ChildProcess::spawn({"/bin/sh", "-c", command + " > '" + out.string() + "' 2>/dev/null"});
    if (!child) return std::nullopt;
    std::optional<int> status;
    if (!run_gtk_until([&] { return (status = (*child)->poll_exit()).has_value(); })) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

WithoutDisplay run_without_display(const std::string& name) {
    namespace fs = std::filesystem;
    auto child = ChildProcess::spawn({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                                      "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                      fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name,
                                      "--gtest_also_run_disabled_tests"});
    if (!child) return {false, "not started: " + child.error().text()};
    WithoutDisplay out;
    while (true) {
        auto line = (*child)->read_line(std::chrono::seconds(30));
        if (!line) break;  // its output ended (it exited), or it said nothing for 30 s
        out.output += *line + "\n";
    }
    const auto status = (*child)->wait_exit(std::chrono::seconds(5));
    out.passed = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                 out.output.find("[  PASSED  ] 1 test") != std::string::npos;
    if (!status) (*child)->stop();
    return out;
}

}  // namespace velorn::test
