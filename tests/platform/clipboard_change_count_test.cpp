// The GTK clipboard's change count against another program on the display: this process's writes
// count once each, another owner's copy counts, and a write given a count that no longer holds leaves
// that copy in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/linux/clipboard/gtk_system_clipboard.hpp"
#include "tests/platform/gtk_answer.hpp"
#include "tests/platform/gtk_loop.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/clipboard_lock.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::platform {
namespace clipboard_change_count_test {

using test::gtk_display_open;
using test::run_gtk_until;

// What another program reads from the clipboard, read while this thread serves it. Once it has the
// answer, every owner change of this process's writes before it has reached this thread too: the
// window system told of each before it passed the program's request on.
std::optional<std::string> read_by_xclip(const std::filesystem::path& out) {
    return test::run_serving("exec xclip -o -selection clipboard", out);
}

// An owner process holding the clipboard's text, once it owns it.
std::unique_ptr<test::ChildProcess> own_text(const std::string& text) {
    auto child = test::ChildProcess::spawn({"/usr/bin/python3", "-B",
                                            std::string(VELORN_SOURCE_DIR) + "/tests/platform/clip_owner.py",
                                            "UTF8_STRING=" + text});
    if (!child) return nullptr;
    auto line = (*child)->read_line(std::chrono::seconds(30));
    if (!line || *line != "ready") return nullptr;
    return std::move(*child);
}

Result<std::uint64_t> write_unless_changed(Clipboard& clipboard, const std::string& text, std::uint64_t since) {
    return test::answer_from_worker<std::uint64_t>(
        [&](auto done) { clipboard.write_text_unless_changed(text, since, done); });
}

TEST(GtkClipboardChangeCount, AnotherProgramsCopyKeepsALaterConditionalWriteOff) {
    if (!gtk_display_open()) GTEST_SKIP() << test::gtk_display_missing();
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
    test::ClipboardLock clipboard_lock;
    test::TempHome home;
    const auto out = home.root() / "read.txt";
    GtkSystemClipboard clipboard;
    ASSERT_TRUE(run_gtk_until([&] { return clipboard.change_count().has_value(); }))
        << "the display tells of no selection owner changes";

    // What an earlier owner's going brings about has been told once this process's own text is read
    // back by another program.
    auto first = test::answer_from_worker<void>([&](auto done) { clipboard.write_text("ilk metin", done); });
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(read_by_xclip(out), "ilk metin");

    // A write of this process counts once, its owner change included.
    const std::uint64_t start = *clipboard.change_count();
    auto ours = write_unless_changed(clipboard, "bizim metin", start);
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(*ours, start + 1);
    ASSERT_EQ(read_by_xclip(out), "bizim metin");
    EXPECT_EQ(clipboard.change_count(), start + 1);

    // Another program's copy counts, and a write that was given the count before it finds it moved.
    auto owner = own_text("kullanıcının kopyası");
    ASSERT_TRUE(owner);
    EXPECT_TRUE(run_gtk_until([&] { return clipboard.change_count() == start + 2; })) << *clipboard.change_count();
    auto late = write_unless_changed(clipboard, "geç gelen metin", start + 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, k_clipboard_changed);
    auto held = test::answer_from_worker<std::optional<std::string>>([&](auto done) { clipboard.read_text(done); });
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, "kullanıcının kopyası");
    EXPECT_EQ(clipboard.change_count(), start + 2);

    // Given the count as it stands, the write is made.
    auto current = write_unless_changed(clipboard, "güncel metin", start + 2);
    ASSERT_TRUE(current) << current.error().text();
    EXPECT_EQ(*current, start + 3);
    EXPECT_EQ(read_by_xclip(out), "güncel metin");
    EXPECT_EQ(clipboard.change_count(), start + 3);
    owner->close_input();
    owner->wait_exit(std::chrono::seconds(30));
}

}  // namespace clipboard_change_count_test
}  // namespace velorn::platform
