// What the engine keeps for the application's own pages (their local storage and databases, the
// HTTP cache of what they fetched) lies in folders of this user's alone: another user on this
// computer lists and reads none of it, whatever the folders above them allow.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace web_data_window_test {

using test::GtkHarness;

// Where the engine put the application's local storage and its HTTP cache, as the engine tells it.
struct EngineFolders {
    std::filesystem::path data;
    std::filesystem::path cache;
};

EngineFolders engine_folders() {
    WebKitWebsiteDataManager* m = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* storage = webkit_website_data_manager_get_local_storage_directory(m);
    const char* cache = webkit_website_data_manager_get_disk_cache_directory(m);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return {storage ? std::filesystem::path(storage).parent_path() : std::filesystem::path(),
            cache ? std::filesystem::path(cache) : std::filesystem::path()};
}

TEST(WebDataWindow, TheEnginesFoldersOfTheAppsPagesAreThisUsersAlone) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    ASSERT_TRUE(h->open(test::app_window("web-data")));
    auto stored = h->eval("web-data", "localStorage.setItem('recent', 'user@host.example'); return 1;");
    ASSERT_EQ(stored.value_or(stored.error()), "1");

    const auto folders = engine_folders();
    for (const auto& folder : {folders.data, folders.cache}) {
        ASSERT_FALSE(folder.empty());
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

}  // namespace web_data_window_test
}  // namespace velorn::shell
