// Closing a program whose window honours or ignores the close request. The program is this test
// executable run as an X client, under a name and in a folder of the installed program.

#include <gtest/gtest.h>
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
namespace x_client_test {

namespace fs = std::filesystem;
using nlohmann::json;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const auto a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The client half: a window that takes WM_DELETE_WINDOW and, unless told to ignore it, exits on it.
TEST(ProgramXClient, Window) {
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
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it all
    std::printf("ready\n");
    std::fflush(stdout);
    while (auto* e = xcb_wait_for_event(c)) {
        const bool close = (e->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                           reinterpret_cast<xcb_client_message_event_t*>(e)->data.data32[0] == del;
        std::free(e);
        if (close) {
            std::printf("close asked\n");
            std::fflush(stdout);
            if (honour) {
                xcb_disconnect(c);
                std::_Exit(0);
            }
        }
    }
}

class ProgramWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        ::setenv("XDG_DATA_HOME", (m_root / "share").c_str(), 1);
        fs::create_directories(m_root / "apps/tool");
        fs::create_directories(m_root / "share/applications");
        std::error_code ec;
        fs::create_hard_link("/proc/self/exe", m_root / "apps/tool" / m_name, ec);
        if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), m_root / "apps/tool" / m_name);
        std::ofstream(m_root / "share/applications/tool.desktop")
            << "[Desktop Entry]\nType=Application\nName=Tool\nExec=" << (m_root / "apps/tool" / m_name).string() << "\n";
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    void install(AppHarness& h) {
        json rec = {{"id", "tool"}, {"version", "1"}, {"platform", "linux-appimage"}, {"processName", m_name},
                    {"launch", {{"os", "linux"}, {"desktopId", "tool.desktop"}}}};
        fs::create_directories(h.app().dirs().data / "programs");
        std::ofstream(h.app().dirs().data / "programs/installed.json") << json{{"programs", {{"tool", rec}}}}.dump();
    }

    std::unique_ptr<ChildProcess> client(const std::string& mode) {
        auto c = ChildProcess::spawn({"/usr/bin/env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                      "VELORN_PROGRAMS_X_CLIENT=" + mode, (m_root / "apps/tool" / m_name).string(),
                                      "--gtest_filter=ProgramXClient.*"});
        if (!c) return nullptr;
        for (;;) {
            auto line = (*c)->read_line(std::chrono::seconds(30));
            if (!line) return nullptr;
            if (*line == "ready") return std::move(*c);
        }
    }

    TempDir m_root;
    const std::string m_name = "xc-" + std::to_string(::getpid());
};

TEST_F(ProgramWindows, HonouredAndIgnoredClose) {
    AppHarness h;
    install(h);
    auto polite = client("honour");
    ASSERT_TRUE(polite);
    auto r = json::parse(h.call("program_close", R"({"id":"tool","force":false})").json);
    ASSERT_EQ(r["closed"].size(), 1u) << r.dump();
    EXPECT_EQ(polite->read_line(std::chrono::seconds(20)).value_or(""), "close asked");
    auto ended = polite->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0);  // by its own hand, not a signal

    auto stubborn = client("ignore");
    ASSERT_TRUE(stubborn);
    r = json::parse(h.call("program_close", R"({"id":"tool","force":false})").json);
    ASSERT_EQ(r["remaining"].size(), 1u) << r.dump();
    EXPECT_EQ(r["remaining"][0]["pid"], stubborn->pid());
    EXPECT_EQ(stubborn->read_line(std::chrono::seconds(20)).value_or(""), "close asked");
    r = json::parse(h.call("program_stop", R"({"id":"tool"})").json);
    ASSERT_EQ(r["closed"].size(), 1u) << r.dump();
    ended = stubborn->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
}

}  // namespace x_client_test
}  // namespace velorn::test
