#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "platform/linux/libnotify_notifier.hpp"
#include "tests/platform/session_bus.hpp"
#include "tests/support/child_process.hpp"

namespace velorn::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* k_server = "/usr/lib/notification-daemon/notification-daemon";

Result<> show_and_wait(Notifier& notifier, Notification n) {
    auto promise = std::make_shared<std::promise<Result<>>>();
    auto answer = promise->get_future();
    notifier.show(std::move(n), [promise](Result<> r) { promise->set_value(std::move(r)); });
    if (answer.wait_for(120s) != std::future_status::ready) return fail("test", "no answer");
    return answer.get();
}

TEST(LibnotifyNotifier, WithoutAServerTheAnswerIsAnError) {
    const auto& bus = test::private_session_bus();
    if (!bus.up) GTEST_SKIP() << bus.why_not;
    auto notifier = LibnotifyNotifier::open("velorn-test");
    ASSERT_TRUE(notifier) << notifier.error().text();
    auto shown = show_and_wait(**notifier, {"Başlık", "gövde", std::nullopt});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().code, "unavailable") << shown.error().text();
}

TEST(LibnotifyNotifier, ShownByARunningServer) {
    const auto& bus = test::private_session_bus();
    if (!bus.up) GTEST_SKIP() << bus.why_not;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "the notification server needs a display (DISPLAY is not set)";
    if (!std::filesystem::exists(k_server)) GTEST_SKIP() << k_server << " is not installed";

    ::setenv("NO_AT_BRIDGE", "1", 1);  // the server needs no accessibility bus
    auto server = test::ChildProcess::spawn({k_server});
    ASSERT_TRUE(server) << server.error().text();
    ASSERT_TRUE(test::wait_for_bus_name("org.freedesktop.Notifications")) << "the server did not start";

    auto notifier = LibnotifyNotifier::open("velorn-test");
    ASSERT_TRUE(notifier) << notifier.error().text();
    auto shown = show_and_wait(**notifier, {"Dosya alındı", "rapor.pdf", "dialog-information"});
    EXPECT_TRUE(shown) << shown.error().text();
    (*server)->stop();
}

}  // namespace
}  // namespace velorn::platform
