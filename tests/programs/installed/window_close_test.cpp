// Closing a program whose window honours or ignores the close request, on a private X display with a
// window manager that lists its windows. The program is this test executable run as an X client, under
// a name and in a folder of the installed program.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::test {
namespace window_close_test {

namespace fs = std::filesystem;
using nlohmann::json;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const auto a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

// The client half: a window that takes WM_DELETE_WINDOW and, unless told to ignore it, exits on it.
TEST(ProgramXClient, DISABLED_Window) {
    const char* mode = std::getenv("VELORN_PROGRAMS_X_CLIENT");
    if (!mode) GTEST_SKIP() << "run by ProgramWindows";
    const bool honour = std::string(mode) == "honour";
    auto* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    const auto del = atom(c, "WM_DELETE_WINDOW");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1, &del);
    xcb_map_window(c, w);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
    while (auto* e = xcb_wait_for_event(c)) {
        const bool close = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                           reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[0] == del;
        std::free(e);
        if (!close) continue;
        std::printf("close asked\n");
        std::fflush(stdout);
        if (honour) {
            xcb_disconnect(c);
            std::_Exit(0);
        }
    }
}

class ProgramWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/openbox", X_OK) != 0)
            GTEST_SKIP() << "needs Xvfb and openbox (packages xvfb, openbox)";
        // A display of its own: windows of other tests never mix with these, and its window manager
        // is known to list its windows.
        auto xvfb = ChildProcess::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                         "640x480x24"});
        ASSERT_TRUE(xvfb);
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(std::chrono::seconds(30));
        ASSERT_TRUE(number) << number.error().code;
        m_display = ":" + *number;
        auto wm = ChildProcess::spawn({"/usr/bin/env", "DISPLAY=" + m_display, "/usr/bin/openbox", "--sm-disable"});
        ASSERT_TRUE(wm);
        m_wm = std::move(*wm);
        m_x = xcb_connect(m_display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(m_x));
        m_root_window = xcb_setup_roots_iterator(xcb_get_setup(m_x)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_x, m_root_window, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_x);
        // A window mapped while the window manager still starts can stay unmanaged: clients start once
        // it has announced itself on the root.
        const auto check = atom(m_x, "_NET_SUPPORTING_WM_CHECK");
        ASSERT_TRUE(root_until([&] { return !cardinals(m_x, m_root_window, check, XCB_ATOM_WINDOW).empty(); }))
            << "the window manager did not start";

        m_old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root / "share").c_str(), 1);
        fs::create_directories(m_root / "apps/tool");
        fs::create_directories(m_root / "share/applications");
        const auto self = fs::read_symlink("/proc/self/exe");
        std::error_code ec;
        fs::create_hard_link(self, m_root / "apps/tool" / m_name, ec);
        if (ec) fs::copy_file(self, m_root / "apps/tool" / m_name);
        std::ofstream(m_root / "share/applications/tool.desktop")
            << "[Desktop Entry]\nType=Application\nName=Tool\nExec=" << (m_root / "apps/tool" / m_name).string() << "\n";
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        if (m_old_display.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", m_old_display.c_str(), 1);
        if (m_x) xcb_disconnect(m_x);
        if (m_wm) m_wm->stop();
        if (m_xvfb) m_xvfb->stop();
    }

    void install(AppHarness& h) {
        json rec = {{"id", "tool"}, {"version", "1"}, {"platform", "linux-appimage"}, {"processName", m_name},
                    {"launch", {{"os", "linux"}, {"desktopId", "tool.desktop"}}}};
        fs::create_directories(h.app().dirs().data / "programs");
        std::ofstream(h.app().dirs().data / "programs/installed.json") << json{{"programs", {{"tool", rec}}}}.dump();
    }

    // Whether `holds` comes true within 30 s, asked again on each property change of the root.
    template <class Holds>
    bool root_until(Holds holds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (holds()) return true;
            bool changed = false;
            while (!changed) {
                while (auto* e = xcb_poll_for_event(m_x)) {
                    changed = changed || (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
                    std::free(e);
                }
                if (changed) break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0 || xcb_connection_has_error(m_x)) return false;
                pollfd p{xcb_get_file_descriptor(m_x), POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
            }
        }
    }

    // Whether the window manager lists a window of `pid`.
    bool listed(pid_t pid) {
        const auto list = atom(m_x, "_NET_CLIENT_LIST");
        const auto wm_pid = atom(m_x, "_NET_WM_PID");
        return root_until([&] {
            for (auto w : cardinals(m_x, m_root_window, list, XCB_ATOM_WINDOW)) {
                auto owner = cardinals(m_x, w, wm_pid, XCB_ATOM_CARDINAL);
                if (owner.size() == 1 && owner[0] == static_cast<std::uint32_t>(pid)) return true;
            }
            return false;
        });
    }

    std::unique_ptr<ChildProcess> client(const std::string& mode) {
        auto c = ChildProcess::spawn({"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                      "-u", "GTEST_OUTPUT", "VELORN_PROGRAMS_X_CLIENT=" + mode,
                                      (m_root / "apps/tool" / m_name).string(), "--gtest_filter=ProgramXClient.*",
                                      "--gtest_also_run_disabled_tests"});
        if (!c) return nullptr;
        for (;;) {
            auto line = (*c)->read_line(std::chrono::seconds(30));
            if (!line) return nullptr;
            if (*line == "ready") break;
        }
        if (!listed((*c)->pid())) return nullptr;
        return std::move(*c);
    }

    TempDir m_root;
    const std::string m_name = "xc-" + std::to_string(::getpid());
    std::unique_ptr<ChildProcess> m_xvfb;
    std::unique_ptr<ChildProcess> m_wm;
    std::string m_display;
    std::string m_old_display;
    xcb_connection_t* m_x = nullptr;
    xcb_window_t m_root_window = 0;
};

TEST_F(ProgramWindows, HonouredCloseEndsTheProgramByItsOwnHand) {
    AppHarness h;
    install(h);
    auto polite = client("honour");
    ASSERT_TRUE(polite);
    auto r = json::parse(h.call("program_close", R"({"id":"tool","force":false})").json);
    ASSERT_EQ(r["closed"].size(), 1u) << r.dump();
    EXPECT_TRUE(r["remaining"].empty()) << r.dump();
    EXPECT_EQ(polite->read_line(std::chrono::seconds(20)).value_or(""), "close asked");
    auto ended = polite->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << describe_exit(*ended);  // not a signal
}

TEST_F(ProgramWindows, IgnoredCloseLeavesItRunningUntilForced) {
    AppHarness h;
    install(h);
    auto stubborn = client("ignore");
    ASSERT_TRUE(stubborn);
    auto r = json::parse(h.call("program_close", R"({"id":"tool","force":false})").json);
    ASSERT_EQ(r["remaining"].size(), 1u) << r.dump();
    EXPECT_EQ(r["remaining"][0]["pid"], stubborn->pid());
    EXPECT_EQ(stubborn->read_line(std::chrono::seconds(20)).value_or(""), "close asked");
    EXPECT_FALSE(stubborn->poll_exit());  // asked, not signalled
    r = json::parse(h.call("program_close", R"({"id":"tool","force":true})").json);
    ASSERT_EQ(r["closed"].size(), 1u) << r.dump();
    auto ended = stubborn->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << describe_exit(*ended);
}

}  // namespace window_close_test
}  // namespace velorn::test
