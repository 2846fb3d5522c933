#include "app/src/link/app_env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/src/lib/app_dirs.hpp"
#include "core/src/ctx/app_env.hpp"
#include "platform/fake/fixed_folders.hpp"
#include "platform/linux/xdg_folders.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app {
namespace {

TEST(AppDirs, XdgFoldersUnderTheBundleId) {
    test::TempHome home;
    const auto dirs = lib::AppDirs::resolve(platform::XdgFolders{});
    EXPECT_EQ(dirs.data, home.data_home() / "com.velorn.omnidesk");
    EXPECT_EQ(dirs.config, home.config_home() / "com.velorn.omnidesk");
    EXPECT_EQ(dirs.cache, home.cache_home() / "com.velorn.omnidesk");
    EXPECT_EQ(dirs.logs, home.state_home() / "com.velorn.omnidesk/logs");
    EXPECT_EQ(dirs.runtime, home.runtime_dir() / "com.velorn.omnidesk");
}

TEST(AppDirs, WithoutUserFoldersFallsBackToOnePrivateUnpredictableFolder) {
    test::TempDir tmp;
    // The folder is removed when the test ends: later tests of this process must not inherit it.
    struct RestoreTmpdir {
        std::optional<std::string> saved = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR"))
                                                                  : std::nullopt;
        ~RestoreTmpdir() { saved ? (void)::setenv("TMPDIR", saved->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
    } restore;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    const platform::FixedFolders none{""};
    const auto dirs = lib::AppDirs::resolve(none);
    const auto fallback = lib::private_fallback_dir(none);
    EXPECT_EQ(dirs.data, fallback / "data");
    EXPECT_NE(fallback.filename(), "velorn");  // never a fixed, guessable name
    struct stat st {};
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(lib::AppDirs::resolve(none).data, dirs.data);  // one folder per process
}

TEST(AppDirs, RuntimeFolderOfAnotherUserOrOpenToOthersIsNotUsed) {
    test::TempHome home;
    ::chmod(home.runtime_dir().c_str(), 0755);
    const auto dirs = lib::AppDirs::resolve(platform::XdgFolders{});
    EXPECT_EQ(dirs.runtime, home.cache_home() / "com.velorn.omnidesk/run");
}

TEST(CoreHost, FallbacksBeforeInstallationThenFirstObjectStays) {
    core::ctx::core_emit("sync:status", nlohmann::json{{"ok", true}});  // dropped, no failure
    EXPECT_FALSE(core::ctx::core_service_access());
    EXPECT_FALSE(core::ctx::core_config_dir());
    EXPECT_EQ(core::ctx::core_feature_list(), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(core::ctx::core_caps_flag());

    test::TempHome home;
    const auto dirs = lib::AppDirs::resolve(platform::XdgFolders{});
    auto first = std::make_shared<link::AppEnvironment>(dirs, nullptr);
    std::vector<std::string> emitted;
    first->set_emitter([&](std::string_view name, const nlohmann::json& payload) {
        emitted.push_back(std::string(name) + " " + payload.dump());
    });
    core::ctx::set_core_host(first);
    core::ctx::set_core_host(std::make_shared<link::AppEnvironment>(lib::AppDirs{}, nullptr));
    EXPECT_EQ(core::ctx::core_host(), first);
    EXPECT_EQ(core::ctx::core_config_dir(), dirs.config);

    core::ctx::core_emit("sync:status", nlohmann::json{{"ok", true}});
    EXPECT_EQ(emitted, std::vector<std::string>{R"(sync:status {"ok":true})"});

    // Operations whose feature has not installed its provider give the fallback answers.
    EXPECT_FALSE(first->env_service_access());
    EXPECT_FALSE(first->env_confirm({}).join().value());
    EXPECT_EQ(first->env_kvm_identity_key(1).error().code, "not_ready");

    first->update_providers([](auto& p) {
        p.service_access = [] { return core::ctx::ServiceAccess{.base_url = "https://api.velorn.test"}; };
    });
    EXPECT_EQ(core::ctx::core_service_access()->base_url, "https://api.velorn.test");
}

TEST(CoreHost, AWithdrawnObjectLeavesAndItsEntriesAnswerTheFallbacks) {
    auto app_handle = std::make_shared<int>(7);  // stands for the application
    auto first = std::make_shared<link::AppEnvironment>(lib::AppDirs{}, app_handle);
    int emitted = 0;
    first->set_emitter([&](std::string_view, const nlohmann::json&) { ++emitted; });
    first->update_providers([](auto& p) {
        p.service_access = [] { return core::ctx::ServiceAccess{.base_url = "https://api.velorn.test"}; };
    });
    core::ctx::set_core_host(first);
    auto other = std::make_shared<link::AppEnvironment>(lib::AppDirs{}, nullptr);
    core::ctx::withdraw_core_host(other.get());  // not the installed one: nothing changes
    ASSERT_EQ(core::ctx::core_host(), first);
    EXPECT_EQ(first->env_as_any(), app_handle);

    auto held = core::ctx::core_host();  // a caller that still holds it
    first->withdraw();
    core::ctx::withdraw_core_host(first.get());
    EXPECT_FALSE(core::ctx::core_host());
    core::ctx::core_emit("link:caps", nlohmann::json::object());
    (*held->env_emitter())("link:caps", nlohmann::json::object());
    EXPECT_EQ(emitted, 0);
    EXPECT_FALSE(held->env_service_access());
    first->update_providers([](auto& p) { p.service_access = [] { return core::ctx::ServiceAccess{}; }; });
    EXPECT_FALSE(held->env_service_access()) << "a withdrawn object takes no new provider";

    // The environment never keeps the application alive.
    app_handle.reset();
    EXPECT_FALSE(first->env_as_any());

    core::ctx::set_core_host(other);
    EXPECT_EQ(core::ctx::core_host(), other);
}

}  // namespace
}  // namespace velorn::app
