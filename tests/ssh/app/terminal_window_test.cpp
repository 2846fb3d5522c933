// A terminal in a real WebKitGTK window: a flood of output reaches the page no faster than it takes it,
// the page stays answerable, and a close ends the session at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/ssh/app/sshd_env.hpp"
#include "tests/support/gtk_harness.hpp"

namespace terminal_window_test {
namespace {

using namespace velorn;
using nlohmann::json;
namespace sshd = test::sshd;

// Evaluates `body` in the page until it answers true.
bool page_until(test::GtkHarness& h, const std::string& body) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (h.eval("main", body).value_or("") == "true") return true;
        h.shell().run_until([] { return false; }, std::chrono::milliseconds(20));
    }
    return false;
}

TEST(SshTerminalWindow, AFloodOfOutputKeepsThePageAnsweringAndStopsAtClose) {
    VELORN_NEED_SSHD();
    test::GtkHarness* h = test::GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    // The server's key is trusted already: no question to answer.
    const auto data = h->app().dirs().data;
    std::filesystem::create_directories(data);
    std::ofstream(data / "known_hosts.json", std::ios::binary)
        << json{{"127.0.0.1:" + sshd::env("VELORN_SSHD_PORT"), sshd::env("VELORN_SSHD_FINGERPRINT")}}.dump();
    ASSERT_TRUE(h->open(test::app_window("main")));

    auto login = sshd::login("w1");
    login["cols"] = 80;
    login["rows"] = 24;
    const std::string start = R"(
        window.__bytes = 0; window.__closed = 0;
        velorn.listen("ssh://output", (p) => { if (p.session_id === "w1") { window.__bytes += p.data.length; } });
        velorn.listen("ssh://closed", (id) => { if (id === "w1") window.__closed++; });
        await velorn.invoke("ssh_connect", )" + login.dump() + R"();
        await velorn.invoke("ssh_write", {sessionId: "w1", data: "head -c 1073741824 /dev/zero\n"});
        return true;)";
    ASSERT_EQ(h->eval("main", start).value_or("?"), "true");

    // The page keeps answering while the output pours in.
    ASSERT_TRUE(page_until(*h, "return window.__bytes > 8 * 1024 * 1024;"));
    ASSERT_EQ(h->eval("main", R"(await velorn.invoke("ssh_close", {sessionId: "w1"}); return true;)").value_or("?"),
              "true");
    ASSERT_TRUE(page_until(*h, "return window.__closed === 1;"));
    // The close stopped the reading: far from the whole gigabyte reached the page.
    EXPECT_LT(std::stoull(h->eval("main", "return window.__bytes;").value_or("0")), std::uint64_t{256} << 20);
}

}  // namespace
}  // namespace terminal_window_test
