// The tray icon of the real shell: updates change its title, menu and icon; an icon drawn by the
// application is saved once per key in a private folder, and a key that could name another path is
// refused.

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <filesystem>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace tray_window_test {

using test::GtkHarness;

// Where the shell keeps private runtime files: the runtime folder, else the cache folder.
std::filesystem::path runtime_folder() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) return cache;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".cache";
}

// The icon files of this process's tray folders with the given name.
std::vector<std::filesystem::path> tray_icon_files(const std::string& name) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_folder(), ec)) {
        if (!entry.path().filename().string().starts_with("velorn-tray-")) continue;
        if (std::filesystem::exists(entry.path() / name)) out.push_back(entry.path() / name);
    }
    return out;
}

TEST(GtkTray, UpdatesAndIconFiles) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    auto& shell = h->shell();
    const std::string key = "test-badge-" + std::to_string(::getpid());
    // The harness may have made the tray already; there is only one.
    (void)shell.create_tray(TraySpec{"main", "Velorn Omnidesk", "", {{"show", "Open"}, {"quit", "Quit"}}, {}, {}});
    EXPECT_FALSE(shell.update_tray("other", TrayUpdate{std::string("x"), std::nullopt, {}, std::nullopt}));

    TrayPixels icon{4, 4, std::vector<std::uint8_t>(64, 200)};
    TrayUpdate update{std::string("Keyboard & mouse sharing: ready"), key, icon,
                      std::vector<TrayItem>{{"show", "Open"}, {"kvm_settings", "Settings"}, {"", ""}, {"quit", "Quit"}}};
    // A new menu replaces the old one without GTK meeting a widget already freed.
    std::atomic<int> criticals{0};
    const guint watch = g_log_set_handler(
        "Gtk", G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) { ++*static_cast<std::atomic<int>*>(count); },
        &criticals);
    ASSERT_TRUE(shell.update_tray("main", update));
    ASSERT_TRUE(shell.update_tray("main", TrayUpdate{std::nullopt, std::nullopt, {}, update.items}));
    g_log_remove_handler("Gtk", watch);
    EXPECT_EQ(criticals.load(), 0);
    auto files = tray_icon_files(key + ".png");
    ASSERT_EQ(files.size(), 1u);
    struct stat dir_stat{};
    ASSERT_EQ(::stat(files[0].parent_path().c_str(), &dir_stat), 0);
    EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);
    const auto written = std::filesystem::last_write_time(files[0]);
    // The same key again: the file is not written a second time, even with other pixels.
    update.icon.rgba.assign(64, 7);
    ASSERT_TRUE(shell.update_tray("main", update));
    EXPECT_EQ(std::filesystem::last_write_time(files[0]), written);
    // Back to the default icon; a title alone.
    EXPECT_TRUE(shell.update_tray("main", TrayUpdate{std::nullopt, std::string(), {}, std::nullopt}));
    EXPECT_TRUE(shell.update_tray("main", TrayUpdate{std::string("Velorn Omnidesk"), std::nullopt, {}, std::nullopt}));

    const struct {
        const char* key;
        TrayPixels pixels;
    } refused[] = {
        {"../escape", icon}, {"a/b", icon}, {"dot.png", icon}, {"short", TrayPixels{4, 4, std::vector<std::uint8_t>(10, 0)}},
        {"zero", TrayPixels{0, 4, {}}},
    };
    for (const auto& r : refused)
        EXPECT_FALSE(shell.update_tray("main", TrayUpdate{std::nullopt, std::string(r.key), r.pixels, std::nullopt})) << r.key;
    EXPECT_TRUE(tray_icon_files("escape.png").empty());
    EXPECT_FALSE(shell.update_tray("main", TrayUpdate{std::nullopt, std::nullopt, {}, std::vector<TrayItem>{}}));

    // The harness's shell lives to the end of the process: its icon folder goes here.
    std::error_code ec;
    std::filesystem::remove_all(files[0].parent_path(), ec);

    // The default icon's pixels, when the theme has one, fit their size.
    if (auto px = shell.tray_default_pixels()) {
        EXPECT_GT(px->width, 0);
        EXPECT_EQ(px->rgba.size(), static_cast<std::size_t>(px->width * px->height * 4));
    }
}

}  // namespace tray_window_test
}  // namespace velorn::shell
