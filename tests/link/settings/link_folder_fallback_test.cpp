#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::link::start {
namespace {

namespace stdfs = std::filesystem;

// Points one variable elsewhere (or nowhere) while it lives.
class EnvSet {
  public:
    EnvSet(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvSet() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

struct stat lstat_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

TEST(LinkFolderFallback, WithoutADataFolderTheFallbackIsMadePrivateAndReused) {
    test::TempDir tmp;
    EnvSet tmpdir("TMPDIR", tmp.path().c_str());
    EnvSet runtime("XDG_RUNTIME_DIR", nullptr);
    const auto want = tmp / ("velorn-link-" + std::to_string(::geteuid()));
    for (int round = 0; round < 2; ++round) {
        auto folder = resolve_link_folder();
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_EQ(*folder, want);
        const auto st = lstat_of(want);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }

    // The user's runtime folder comes first.
    test::TempDir run;
    ASSERT_EQ(::chmod(run.path().c_str(), 0700), 0);
    EnvSet with_runtime("XDG_RUNTIME_DIR", run.path().c_str());
    auto folder = resolve_link_folder();
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, run / "velorn-link");
    EXPECT_EQ(lstat_of(run / "velorn-link").st_mode & 07777, 0700u);
}

// A host without a data folder and a core without a host take the same folder; link files a host kept
// in its earlier "velorn" folder are still found there while the shared folder holds none.
TEST(LinkFolderFallback, HostAndNoHostShareOneFolderAndAnEarlierHostFolderIsStillRead) {
    struct Case {
        const char* name;
        bool host;
        bool old_files;
        bool new_files;
        bool want_old;
    };
    const Case cases[] = {
        {"host, nothing stored", true, false, false, false},
        {"no host, nothing stored", false, false, false, false},
        {"host, files in the earlier folder", true, true, false, true},
        {"no host, files in the earlier folder", false, true, false, true},
        {"host, files in both", true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir tmp;
        EnvSet tmpdir("TMPDIR", tmp.path().c_str());
        EnvSet runtime("XDG_RUNTIME_DIR", nullptr);
        const auto uid = std::to_string(::geteuid());
        const auto shared = tmp / ("velorn-link-" + uid);
        const auto old = tmp / ("velorn-" + uid);
        for (const auto& [at, with_files] : {std::pair{old, c.old_files}, std::pair{shared, c.new_files}}) {
            if (!with_files) continue;
            ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
            std::ofstream(at / "link_grants.json") << "{}";
        }
        std::shared_ptr<::velorn::app::link::AppEnvironment> host;
        if (c.host) {
            host = std::make_shared<::velorn::app::link::AppEnvironment>(::velorn::app::lib::AppDirs{}, nullptr);
            ctx::set_core_host(host);
            ASSERT_EQ(ctx::core_host(), host);
        }
        auto folder = resolve_link_folder();
        if (host) ctx::withdraw_core_host(host.get());
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_EQ(*folder, c.want_old ? old : shared);
        EXPECT_EQ(link_fallback_folder().value(), *folder);
    }
}

TEST(LinkFolderFallback, WhatAnotherUserPlantedAtTheFallbackIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const stdfs::path& at, const stdfs::path& tmp)> plant;
    };
    const Case cases[] = {
        {"open to others", false,
         [](const stdfs::path& at, const stdfs::path&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0777), 0);
             ::chmod(at.c_str(), 0777);
         }},
        {"group readable", false,
         [](const stdfs::path& at, const stdfs::path&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0750), 0);
             ::chmod(at.c_str(), 0750);
         }},
        {"another user's", true,
         [](const stdfs::path& at, const stdfs::path&) {
             ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
             ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
         }},
        {"a link to a private folder", false,
         [](const stdfs::path& at, const stdfs::path& tmp) {
             ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0700), 0);
             stdfs::create_directory_symlink(tmp / "elsewhere", at);
         }},
        {"a file", false, [](const stdfs::path& at, const stdfs::path&) { std::ofstream(at) << "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        test::TempDir tmp;
        EnvSet tmpdir("TMPDIR", tmp.path().c_str());
        EnvSet runtime("XDG_RUNTIME_DIR", nullptr);
        const auto at = tmp / ("velorn-link-" + std::to_string(::geteuid()));
        c.plant(at, tmp.path());
        const auto before = lstat_of(at);
        auto folder = resolve_link_folder();
        ASSERT_FALSE(folder) << *folder;
        EXPECT_EQ(folder.error().code, "dir_not_private");
        const auto after = lstat_of(at);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

}  // namespace
}  // namespace velorn::core::link::start
