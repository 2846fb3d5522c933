#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/clipboard/gtk_system_clipboard.hpp"
#include "tests/platform/gtk_answer.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/support/clipboard_lock.hpp"

namespace velorn::platform {
namespace {

using test::gtk_display_open;

// Calls from a worker thread, as features do; the answer arrives on the GTK thread (this one).
Result<> write_from_worker(Clipboard& clipboard, const std::string& text) {
    return test::answer_from_worker<void>([&](auto done) { clipboard.write_text(text, done); });
}

Result<std::optional<std::string>> read_from_worker(Clipboard& clipboard) {
    return test::answer_from_worker<std::optional<std::string>>([&](auto done) { clipboard.read_text(done); });
}

TEST(GtkSystemClipboard, WrittenTextIsReadBack) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    test::ClipboardLock clipboard_lock;
    GtkSystemClipboard clipboard;
    for (const std::string text : {"Merhaba, dünya ✓", "ikinci metin\nsatır"}) {
        auto written = write_from_worker(clipboard, text);
        ASSERT_TRUE(written) << written.error().text();
        auto read = read_from_worker(clipboard);
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(*read, text);
    }
}

// Without a display to open, reads and writes answer "unavailable" (run in a child that has none).
TEST(GtkSystemClipboard, WithoutADisplayTheAnswerIsAnError) {
    const auto child = test::run_without_display("GtkSystemClipboard.DISABLED_WithoutADisplay");
    EXPECT_TRUE(child.passed) << child.output;
}

TEST(GtkSystemClipboard, DISABLED_WithoutADisplay) {
    ASSERT_FALSE(gtk_display_open());
    GtkSystemClipboard clipboard;
    auto read = read_from_worker(clipboard);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "unavailable");
    auto written = write_from_worker(clipboard, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "unavailable");
}

}  // namespace
}  // namespace velorn::platform
